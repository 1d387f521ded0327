// The simulated scrcpy server's life: check the options, listen on
// localabstract:scrcpy_{scid}, say "INFO: Device:", take the video socket and
// then the control socket, stop listening, stream until the video socket
// closes, the server is killed or the encoder fails.
#include "scrcpy/scrcpy_server.hpp"

#include "phone/phone.hpp"
#include "phone/shell.hpp"
#include "scrcpy/server_options.hpp"
#include "scrcpy/server_session.hpp"
#include "video/video_size.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace tessaro::sim {

namespace {

std::function<awaitable<void>(std::string_view)> safe_sink(const std::function<awaitable<void>(std::string_view)>& f) {
    return [f](std::string_view text) -> awaitable<void> {
        if (f) co_await f(text);
    };
}

std::string exception_lines(std::string_view message) {
    return fmt::format("[server] ERROR: Exception on thread Thread[main,5,main]\n"
                       "java.lang.IllegalArgumentException: {}\n",
                       message);
}

bool sockets_ready(const ServerSession& s) { return s.video && (!s.options.control || s.control); }

// Unregisters the server and closes its sockets however the run ends
// (normal end, kill, or cancellation of the shell command).
struct Registration {
    Phone& phone;
    std::string socket_name;
    std::string scid;
    std::shared_ptr<ServerSession> session;
    bool listening = true;

    void stop_listening() {
        if (listening) phone.localabstract.erase(socket_name);
        listening = false;
    }
    ~Registration() {
        stop_listening();
        phone.scrcpy_servers.erase(scid);
        session->killed = true;
        session->close_sockets();
        session->wake.cancel();
    }
};

// The server's key in the phone's scrcpy_servers map ("default" when no scid was given).
std::string server_key(const ServerOptions& o) { return o.scid.empty() ? "default" : o.scid; }

awaitable<int> run_scrcpy_server(Phone& phone, std::vector<std::string> args, ShellIo& io) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto out = safe_sink(io.out);
    auto err = safe_sink(io.err);
    // The shell may hand over the whole command line; keep what follows the class name.
    if (auto it = std::find(args.begin(), args.end(), "com.genymobile.scrcpy.Server"); it != args.end()) {
        args.erase(args.begin(), it + 1);
    }
    auto parsed = parse_server_options(args);
    if (!parsed.options) {
        const std::string lines = exception_lines(parsed.error);
        co_await err(lines);
        co_return 1;
    }
    const ServerOptions options = *parsed.options;
    const std::string socket_name = options.socket_name();
    if (phone.localabstract.contains(socket_name)) {
        const std::string lines = fmt::format("[server] ERROR: Exception on thread Thread[main,5,main]\n"
                                              "java.io.IOException: Address already in use: {}\n",
                                              socket_name);
        co_await err(lines);
        co_return 1;
    }

    auto session = std::make_shared<ServerSession>(phone, options, co_await boost::asio::this_coro::executor);
    session->err = err;
    const auto [dw, dh] = phone.display_size();
    session->video_size = video_size(dw, dh, options.max_size);
    Registration reg{phone, socket_name, server_key(options), session};
    std::weak_ptr<ServerSession> weak = session;
    phone.localabstract[socket_name] = [weak](std::shared_ptr<SimStream> stream) {
        auto s = weak.lock();
        if (!s || s->killed) return stream->close();
        if (!s->video) s->video = std::move(stream);
        else if (s->options.control && !s->control) s->control = std::move(stream);
        else return stream->close();
        s->wake.cancel();
    };
    phone.scrcpy_servers[reg.scid] = ScrcpyServerHandle{options.scid, [weak] {
                                                            if (auto s = weak.lock()) s->kill();
                                                        }};

    const std::string ready_line = fmt::format("[server] INFO: Device: [{}] {} {} (Android {})\n",
                                               phone.profile.manufacturer, phone.profile.manufacturer,
                                               phone.profile.model, phone.profile.android_release);
    co_await out(ready_line);

    while (!session->killed && !sockets_ready(*session)) {
        const bool woken = co_await session->sleep_until(boost::asio::steady_timer::time_point::max());
        if (!woken) break;
    }
    // Like the real server: once its sockets are accepted nobody else can connect.
    reg.stop_listening();
    if (session->killed) co_return KILLED_EXIT_STATUS;

    int status = 0;
    auto video_part = [&]() -> awaitable<void> {
        status = co_await stream_video(*session);
        session->close_sockets();
    };
    if (options.control) {
        co_await (video_part() && read_control(*session));
    } else {
        co_await video_part();
    }
    if (options.power_off_on_close && status != KILLED_EXIT_STATUS) phone.apply_key(223);
    co_return session->killed ? KILLED_EXIT_STATUS : status;
}

}  // namespace

void ServerSession::kill() {
    killed = true;
    close_sockets();
    wake.cancel();
}

void ServerSession::close_sockets() {
    if (video && !video->closed()) video->close();
    if (control && !control->closed()) control->close();
}

awaitable<bool> ServerSession::sleep_until(boost::asio::steady_timer::time_point deadline) {
    if (killed) co_return false;
    wake.expires_at(deadline);
    boost::system::error_code ec;
    co_await wake.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) {
        throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    co_return !killed;
}

void install_scrcpy(Phone& phone) { phone.scrcpy_launcher = run_scrcpy_server; }

}  // namespace tessaro::sim
