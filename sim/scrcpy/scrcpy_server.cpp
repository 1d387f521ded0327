// The simulated scrcpy server's life: check the options, say "INFO: Device:",
// listen on localabstract:scrcpy_{scid} a moment later, take the video socket
// and then the control socket, stop listening, stream until either socket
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

// The real server logs "Device:" first and opens its socket only after its
// set-up; a connection in that gap finds nobody listening.
constexpr auto LISTEN_DELAY = std::chrono::milliseconds(200);
constexpr int KEYCODE_POWER = 26;

// Registers the server with the phone and, once asked, its socket; undoes
// both and closes the sockets however the run ends (normal end, kill, or
// cancellation of the shell command).
struct Registration {
    Phone& phone;
    std::string socket_name;
    std::string scid;
    std::shared_ptr<ServerSession> session;
    bool registered = false;
    bool listening = false;

    Registration(Phone& phone, std::string socket_name, std::string scid, std::shared_ptr<ServerSession> session)
        : phone(phone), socket_name(std::move(socket_name)), scid(std::move(scid)), session(std::move(session)) {
        std::weak_ptr<ServerSession> weak = this->session;
        auto handle = ScrcpyServerHandle{this->session->options.scid,
                                         [weak] {
                                             if (auto s = weak.lock()) s->kill();
                                         },
                                         [weak] {
                                             auto s = weak.lock();
                                             if (!s || s->killed || !s->control || s->control->closed()) return false;
                                             s->control_dropped = true;
                                             s->control->close();
                                             return true;
                                         }};
        registered = phone.scrcpy_servers.emplace(this->scid, std::move(handle)).second;
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    // The first connection is the video socket, the second the control
    // socket; any other is closed at once.
    void start_listening() {
        std::weak_ptr<ServerSession> weak = session;
        phone.localabstract[socket_name] = [weak](std::shared_ptr<SimStream> stream) {
            auto s = weak.lock();
            if (!s || s->killed) return stream->close();
            if (!s->video) s->video = std::move(stream);
            else if (s->options.control && !s->control) s->control = std::move(stream);
            else return stream->close();
            s->wake.cancel();
        };
        listening = true;
    }
    void stop_listening() {
        if (listening) phone.localabstract.erase(socket_name);
        listening = false;
    }
    ~Registration() {
        stop_listening();
        if (registered) phone.scrcpy_servers.erase(scid);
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

    auto session = std::make_shared<ServerSession>(phone, options, phone.profile.encoder,
                                                   co_await boost::asio::this_coro::executor);
    session->err = err;
    const auto [dw, dh] = phone.display_size();
    session->video_size = video_size(dw, dh, options.max_size);
    Registration reg(phone, socket_name, server_key(options), session);

    const std::string ready_line = fmt::format("[server] INFO: Device: [{}] {} {} (Android {})\n",
                                               phone.profile.manufacturer, phone.profile.manufacturer,
                                               phone.profile.model, phone.profile.android_release);
    co_await out(ready_line);
    const bool set_up = co_await session->sleep_until(boost::asio::steady_timer::clock_type::now() + LISTEN_DELAY);
    if (!set_up) co_return KILLED_EXIT_STATUS;
    if (phone.localabstract.contains(socket_name)) {
        const std::string lines = fmt::format("[server] ERROR: Exception on thread Thread[main,5,main]\n"
                                              "java.io.IOException: Address already in use: {}\n",
                                              socket_name);
        co_await err(lines);
        co_return 1;
    }
    reg.start_listening();

    while (!session->killed && !sockets_ready(*session)) {
        const bool woken = co_await session->sleep_until(boost::asio::steady_timer::time_point::max());
        if (!woken) break;
    }
    // Like the real server: once its sockets are accepted nobody else can connect.
    reg.stop_listening();
    if (session->killed) co_return KILLED_EXIT_STATUS;
    // power_on: the controller switches a dark screen on as it starts.
    if (options.control && options.power_on && !phone.awake()) phone.apply_key(KEYCODE_POWER);

    int status = 0;
    auto video_part = [&]() -> awaitable<void> {
        status = co_await stream_video(*session);
        session->close_sockets();
    };
    // The end of the control socket ends the real server too, video and all;
    // only the injected fault leaves the video running.
    auto control_part = [&]() -> awaitable<void> {
        co_await read_control(*session);
        if (!session->control_dropped) {
            session->close_sockets();
            session->wake.cancel();
        }
    };
    if (options.control) {
        co_await (video_part() && control_part());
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
