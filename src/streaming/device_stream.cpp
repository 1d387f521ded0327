// The session task runs connection attempts until the phone goes away, the
// attempts keep failing, or stop() ends it; each attempt cleans up after
// itself so that the next one starts from nothing.
#include "streaming/device_stream.hpp"

#include <algorithm>
#include <random>
#include <stdexcept>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "config/settings.hpp"
#include "core/process.hpp"
#include "core/task.hpp"
#include "core/timing.hpp"
#include "devices/device_state.hpp"
#include "input/control_channel.hpp"
#include "logging/log_manager.hpp"
#include "streaming/h264_stream_reader.hpp"
#include "streaming/scrcpy_output.hpp"

namespace tessaro::streaming {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Serials that already hold the server file, shared by all streams in the process. A failed
// attempt erases its serial, so the next attempt pushes the file again.
std::set<std::string> JAR_PUSHED;
// Serials whose hardware encoder failed. As the set is shared, the switch to software outlasts the
// DeviceStream that saw the failure.
std::set<std::string> HW_ENCODER_FAILED;
// Width and height per serial, stored only after a readable answer, so a failed query is tried
// again by the next session.
std::map<std::string, std::pair<int, int>> NATIVE_SIZE_CACHE;

// Held by choose_port_and_forward from the first probe until adb has made the forward; otherwise
// two streams could find the same port free and both take it.
core::AsyncMutex& forward_port_lock() {
    static core::AsyncMutex lock;
    return lock;
}

namespace {

constexpr int PORT_CANDIDATES = 20;
// When every try is refused at once, the nine 300ms pauses between ten tries give the server about
// 2.7s; when every try runs into CONNECT_LIMIT, the total is about 52.7s.
constexpr int VIDEO_CONNECT_TRIES = 10;
constexpr auto PORT_PROBE_LIMIT = 300ms;
constexpr auto CONNECT_LIMIT = 5s;
// How long stopping waits for a forward removal that is under way.
constexpr auto FORWARD_REMOVAL_LIMIT = 35s;

// Waits up to `limit` for a task to end. Teardown goes on either way: a
// task that outlives the limit finishes on its own, and nothing it threw
// (nor a cancellation of this wait) stops the caller's clean-up.
core::awaitable<void> join_quietly(core::Task task, core::Task::duration limit) {
    try {
        const bool ended = co_await task.join(limit);
        (void)ended;
    } catch (...) {
    }
}

// Cancelling is only a request, so the join gives the task up to `limit` to unwind before the
// caller releases what the task was using.
core::awaitable<void> cancel_and_join(core::Task task, core::Task::duration limit) {
    task.cancel();
    co_await join_quietly(std::move(task), limit);
}

// Ends a server process that is still running, waiting a second for it.
core::awaitable<void> terminate_and_wait(std::shared_ptr<ServerProcess> process) {
    if (!process || !process->running()) co_return;
    process->terminate();
    try {
        const bool ended = co_await core::with_timeout(process->wait(), 1s);
        (void)ended;
    } catch (...) {
    }
}

// A failed step of a connection attempt; its text goes to "Errore stream: …".
class AttemptError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Seeded once on first use and shared by the port choice, the scid and the reconnection jitter.
std::mt19937& rng() {
    static std::mt19937 generator{std::random_device{}()};
    return generator;
}

// Both bounds are included, hence the PORT_RANGE - 1 at the port choice.
int random_int(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng()); }

// Text of nothing but white space gives an empty string, which _log_proc_output skips. For "
// ab\r\n", first is 2 and last is 3, so two characters from position 2 remain.
std::string trim(std::string text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// The g format drops needless zeros: 500ms gives "0.5s" and 30s gives "30s".
std::string seconds_text(std::chrono::steady_clock::duration d) {
    return fmt::format("{:g}s", std::chrono::duration<double>(d).count());
}

struct Connection {
    std::shared_ptr<tcp::socket> socket;  // null on failure
    std::string error;
};

// The socket and the error code are shared pointers held in the coroutine's own frame, so both
// stay valid even if the connect outlasts the caller's wait.
core::awaitable<void> connect_op(std::shared_ptr<tcp::socket> socket, int port,
                                 std::shared_ptr<boost::system::error_code> ec) {
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
    // A refused connection lands in *ec instead of being thrown, so connect_local can hand it back
    // as text.
    co_await socket->async_connect(endpoint, asio::redirect_error(core::use_awaitable, *ec));
}

// A TCP connection to 127.0.0.1:port within `limit`.
core::awaitable<Connection> connect_local(core::Executor ex, int port, core::duration limit) {
    auto socket = std::make_shared<tcp::socket>(ex);
    auto ec = std::make_shared<boost::system::error_code>();
    const bool finished = co_await core::with_timeout(connect_op(socket, port, ec), limit);
    Connection connection;
    // The timeout must be tested first: an unfinished connect leaves *ec at its initial success
    // value, which would pass for a connection.
    if (!finished) {
        connection.error = "Connection timed out";
    } else if (*ec) {
        connection.error = ec->message();
    } else {
        connection.socket = socket;
    }
    co_return connection;
}

// Keep-alive notices a phone that vanished without closing the connection;
// each option only where the platform has it, failures ignored.
void enable_keep_alive(tcp::socket& socket) {
    boost::system::error_code ec;
    socket.set_option(asio::socket_base::keep_alive(true), ec);
#if defined(TCP_KEEPIDLE)
    // With all three options set, a silent peer is probed after 10s idle, then every 5s, and given
    // up after three unanswered probes: about 25s in all.
    socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>(10), ec);
#endif
#if defined(TCP_KEEPINTVL)
    socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>(5), ec);
#endif
#if defined(TCP_KEEPCNT)
    socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPCNT>(3), ec);
#endif
}

using core::is_cancellation;

// The video or control socket: through the local forward, or over the
// phone's own adb server for another PC's phone.
core::awaitable<Connection> connect_channel(core::Executor ex, StreamBackend& backend, const std::string& serial,
                                            int port, const std::string& phone_socket) {
    if (port != DeviceStream::SOCKETS_THROUGH_SERVER) co_return co_await connect_local(ex, port, CONNECT_LIMIT);
    Connection connection;
    try {
        connection.socket = co_await backend.open_phone_socket(serial, phone_socket, CONNECT_LIMIT);
    } catch (const std::exception& e) {
        if (is_cancellation(e)) throw;
        connection.error = e.what();
    }
    co_return connection;
}

}  // namespace

// Nothing runs until start(). A null start_semaphore means that attempts begin without waiting for
// a permit.
DeviceStream::DeviceStream(core::Executor executor, std::string serial_, const config::AppSettings& settings,
                           std::shared_ptr<StreamBackend> backend, core::AsyncSemaphore* start_semaphore,
                           StreamOverrides overrides, StreamTimings timings)
    : serial(std::move(serial_)),
      max_size_override(overrides.max_size),
      max_fps_override(overrides.max_fps),
      bit_rate_override(overrides.bit_rate),
      executor_(executor),
      settings_(settings),
      backend_(std::move(backend)),
      start_semaphore_(start_semaphore),
      timings_(timings),
      ready_(executor),
      fanout_(executor) {}

// A destructor cannot await, so a server still held here is only told to end, with no wait for its
// exit.
DeviceStream::~DeviceStream() {
    if (server_) server_->terminate();
}

// Takes effect with the next attempt, which reads the overrides when it builds the server command;
// a server already running keeps its parameters.
void DeviceStream::set_overrides(const StreamOverrides& o) {
    max_size_override = o.max_size;
    max_fps_override = o.max_fps;
    bit_rate_override = o.bit_rate;
}

// Both halves are needed: running_ can still be true after the session task ended by an exception,
// and the task can still be cleaning up after running_ went false.
bool DeviceStream::alive() const { return running_ && session_task_.valid() && !session_task_.done(); }

std::optional<VideoSize> DeviceStream::video_size() const {
    const auto info = fanout_.video_info();
    if (!info) return std::nullopt;
    return VideoSize{info->width, info->height};
}

// A dead channel is reported as null although control_ may still hold it. ensure_control and
// _monitor_control rely on that difference between a lost channel and none at all.
std::shared_ptr<input::ControlChannel> DeviceStream::control() const {
    if (control_ && control_->alive()) return control_;
    return nullptr;
}

bool DeviceStream::software_path() const {
    return settings_.stream.software_encoder || HW_ENCODER_FAILED.contains(serial);
}

core::awaitable<void> DeviceStream::start() {
    if (running_) co_return;
    // Set before the tasks are spawned because both of their loops run only while it is true; it
    // also makes a second start() do nothing.
    running_ = true;
    // Each task holds a shared pointer to the stream, so the object outlives its tasks. This
    // requires the stream itself to be owned by a shared_ptr.
    auto self = shared_from_this();
    session_task_ = core::Task::spawn(
        executor_, [self]() -> core::awaitable<void> { co_await self->_run(); }, "stream " + serial);
    monitor_task_ = core::Task::spawn(
        executor_, [self]() -> core::awaitable<void> { co_await self->_monitor_control(); }, "control " + serial);
    co_return;
}

core::awaitable<void> DeviceStream::_run() {
    // However the session ends, its viewers learn that no more frames come.
    struct EndSignal {
        FrameFanout& fanout;
        ~EndSignal() { fanout._signal_stream_end(); }
    } end_signal{fanout_};

    const auto server_file = backend_->server_file_for(serial);
    if (!server_file) {
        logs().error("scrcpy-server non trovato, stream impossibile", serial);
        backend_->report_missing_server(serial);
        // Also ends _monitor_control, which sees the flag after its current sleep.
        running_ = false;
        co_return;
    }
    co_await _run_scrcpy_server(*server_file);
}

// Each round checks the phone, runs one attempt, judges how it ended, cleans up and pauses. Only
// an unreachable phone, too many failures in a row, a cancellation or a cleared running_ leaves
// the loop.
core::awaitable<void> DeviceStream::_run_scrcpy_server(std::filesystem::path server_file) {
    co_await _detect_native_resolution();
    int failures = 0;
    while (running_) {
        const bool online = co_await backend_->is_device_online(serial);
        if (!online) {
            logs().warn("Dispositivo non più raggiungibile, interrompo stream", serial);
            running_ = false;
            break;
        }

        std::optional<std::string> error;
        // Assigned only when run_attempt returns. An attempt that throws therefore counts as
        // failed even if it had delivered frames before.
        std::size_t frames = 0;
        bool cancelled = false;
        try {
            const std::size_t delivered = co_await run_attempt(server_file);
            frames = delivered;
        } catch (const AttemptError& e) {
            error = e.what();
        } catch (const boost::system::system_error& e) {
            // An aborted operation counts as cancellation only when the session was asked to end.
            // The same error code from any other cause is an ordinary failure and is retried.
            if (is_cancellation(e) && (session_task_.cancel_requested() || !running_)) {
                cancelled = true;
            } else {
                error = e.code().message();
            }
        } catch (const std::exception& e) {
            error = e.what();
        }

        if (cancelled) {
            // Waits would fail now: end what needs no waiting and leave the
            // forward's removal to a task of its own.
            cleanup_now();
            // _remove_forward zeroes attempt_port_ when it takes the same port, so a nonzero value
            // here is a forward whose removal has not been started yet.
            const int port = std::exchange(attempt_port_, 0);
            port_ = 0;
            if (port != 0) start_forward_removal(port);
            co_return;
        }

        if (error) {
            ++failures;
            // Whatever the error was, the next attempt pushes the server file afresh instead of
            // relying on the copy on the phone.
            JAR_PUSHED.erase(serial);
            logs().warn("Errore stream: " + *error, serial, 30.0);
        } else if (frames > 0) {
            failures = 0;
        } else {
            // An attempt that ended without an error but delivered no frame is a failure too;
            // otherwise a server that closes at once would be restarted without end.
            ++failures;
        }
        // A lost control channel does not end the session (video works and
        // input has adb), but servers that keep losing it are restarted
        // with the growing pause of failed attempts.
        int pause_steps = failures;
        if (control_lost_) {
            // A channel that lived at least control_steady starts the count again at 1. Three
            // quick losses in a row count 1, 2, 3 and ask for 0, 1, 2 pause steps, so the first
            // loss adds no extra pause. These losses do not raise `failures`, hence never end the
            // session by themselves.
            control_losses_ = lost_channel_lived_ >= timings_.control_steady ? 1 : control_losses_ + 1;
            pause_steps = std::max(pause_steps, control_losses_ - 1);
        } else {
            control_losses_ = 0;
        }
        // Done before the pause, so that neither the old server nor its forward stays in place
        // while the loop waits.
        co_await _cleanup_server();
        // The clean-up swallows a cancellation of its waits, so a stop requested meanwhile has to
        // be looked for here.
        if (session_task_.cancel_requested() || !running_) break;

        if (failures >= MAX_CONSECUTIVE_FAILURES) {
            logs().warn("Troppi tentativi falliti, interrompo stream", serial);
            running_ = false;
            break;
        }
        // The random factor keeps streams that failed together from all reconnecting at the same
        // moment.
        const double factor = std::uniform_real_distribution<double>(JITTER_MIN, JITTER_MAX)(rng());
        const double delay = jittered_delay_s(pause_steps, factor);
        logs().info(fmt::format("Riconnessione stream tra {:.1f}s...", delay), serial, 30.0);
        const auto pause = std::chrono::duration_cast<core::duration>(
            std::chrono::duration<double>(delay * timings_.backoff_scale));
        co_await core::sleep(pause);
    }
}

core::awaitable<std::size_t> DeviceStream::run_attempt(const std::filesystem::path& server_file) {
    ++attempt_id_;
    control_taken_ = false;
    video_flowing_ = false;
    attempt_connected_ = false;
    control_lost_ = false;
    std::optional<core::AsyncSemaphore::Permit> permit;
    if (start_semaphore_) {
        auto acquired = co_await start_semaphore_->acquire();
        permit.emplace(std::move(acquired));
    }

    if (!devices::SCREEN_OFF_REQUESTED.contains(serial)) {
        std::vector<std::string> wake{"shell", "input", "keyevent", "KEYCODE_WAKEUP"};
        const AdbExecResult woke = co_await backend_->adb_exec(serial, std::move(wake), 8.0);
        (void)woke;  // a phone that will not wake still streams its lock screen
    }
    if (!JAR_PUSHED.contains(serial)) {
        std::vector<std::string> push{"push", server_file.string(), REMOTE_SERVER_PATH};
        const AdbExecResult pushed = co_await backend_->adb_exec(serial, std::move(push), 60.0);
        if (!pushed.ok) throw AttemptError(pushed.error);
        JAR_PUSHED.insert(serial);
    }

    const std::string scid = co_await choose_port_and_forward();
    const VideoParams params = _adaptive_params(settings_.stream, overrides(), software_path());
    std::string command = build_server_command(params, scid, devices::SCREEN_OFF_REQUESTED.contains(serial));
    const ServerStart started = co_await backend_->start_server(serial, std::move(command));
    if (!started.process) throw AttemptError(started.error.empty() ? "errore ADB" : started.error);
    server_ = started.process;

    ready_.clear();
    server_error_.reset();
    auto self = shared_from_this();
    auto process = server_;
    reader_task_ = core::Task::spawn(
        executor_, [self, process]() -> core::awaitable<void> { co_await self->_log_proc_output(process); },
        "server output " + serial);
    if (port_ == SOCKETS_THROUGH_SERVER)
        logs().info("scrcpy-server avviato (socket tramite il server adb del suo PC)", serial);
    else
        logs().info(fmt::format("scrcpy-server avviato (porta {})", port_), serial);

    const bool ready = co_await core::with_timeout(ready_.wait(), timings_.ready_limit);
    if (!ready) throw AttemptError("scrcpy-server non pronto entro " + seconds_text(timings_.ready_limit));
    if (server_error_) throw AttemptError("scrcpy-server: " + *server_error_);

    co_await core::sleep(500ms);
    co_await connect_video();
    logs().success("Connesso al video socket TCP", serial);
    co_await core::sleep(300ms);
    co_await _connect_control();
    attempt_connected_ = true;
    permit.reset();

    watchdog_task_ = core::Task::spawn(
        executor_, [self, process]() -> core::awaitable<void> { co_await self->_watch_server_proc(process); },
        "watchdog " + serial);
    last_data_ = Clock::now();

    auto socket = video_;
    VideoReader reader = [self, socket](asio::mutable_buffer buffer) -> core::awaitable<std::size_t> {
        boost::system::error_code ec;
        const std::size_t n = co_await socket->async_read_some(buffer, asio::redirect_error(core::use_awaitable, ec));
        if (ec == asio::error::eof) co_return 0;
        // A close of ours (watchdog, encoder failure, stop) ends the attempt
        // like the server closing the connection.
        if (ec && self->video_closing_) co_return 0;
        if (ec) throw boost::system::system_error(ec);
        co_return n;
    };
    H264StreamHooks hooks;
    hooks.serial = serial;
    hooks.on_data = [self] {
        self->last_data_ = Clock::now();
        self->video_flowing_ = true;
    };
    hooks.running = [self] { return self->running_; };
    streaming_ = true;
    struct StreamingFlag {
        bool& flag;
        ~StreamingFlag() { flag = false; }
    } streaming{streaming_};
    const std::size_t frames = co_await _stream_h264(std::move(reader), fanout_, std::move(hooks));
    co_return frames;
}

core::awaitable<std::string> DeviceStream::choose_port_and_forward() {
    const bool through_server = backend_->sockets_through_server(serial);
    auto guard = co_await forward_port_lock().lock();
    int chosen = through_server ? SOCKETS_THROUGH_SERVER : 0;
    for (int i = 0; i < PORT_CANDIDATES && chosen == 0; ++i) {
        const int candidate = BASE_PORT + random_int(0, PORT_RANGE - 1);
        const Connection probe = co_await connect_local(executor_, candidate, PORT_PROBE_LIMIT);
        if (probe.socket) {
            boost::system::error_code ec;
            probe.socket->close(ec);
        } else {
            chosen = candidate;
        }
    }
    if (chosen == 0) throw AttemptError("Nessuna porta TCP libera per il forward");
    const std::string scid = format_scid(static_cast<std::uint32_t>(random_int(0, 0x7fffffff)));
    if (through_server) {
        // No forward: each socket crosses the phone's own adb server.
        phone_socket_ = "scrcpy_" + scid;
        port_ = SOCKETS_THROUGH_SERVER;
        co_return scid;
    }
    port_ = chosen;
    attempt_port_ = chosen;
    std::vector<std::string> forward{"forward", fmt::format("tcp:{}", chosen), fmt::format("localabstract:scrcpy_{}", scid)};
    const AdbExecResult made = co_await backend_->adb_exec(serial, std::move(forward), 30.0);
    if (!made.ok) throw AttemptError(made.error);
    co_return scid;
}

core::awaitable<void> DeviceStream::connect_video() {
    std::string last_error;
    for (int attempt = 1; attempt <= VIDEO_CONNECT_TRIES; ++attempt) {
        const Connection connection = co_await connect_channel(executor_, *backend_, serial, port_, phone_socket_);
        if (connection.socket) {
            video_ = connection.socket;
            video_closing_ = false;
            co_return;
        }
        last_error = connection.error;
        if (attempt < VIDEO_CONNECT_TRIES) co_await core::sleep(300ms);
    }
    throw AttemptError(last_error);
}

core::awaitable<void> DeviceStream::_connect_control() {
    const std::uint64_t attempt = attempt_id_;
    struct Connecting {
        bool& flag;
        explicit Connecting(bool& f) : flag(f) { flag = true; }
        ~Connecting() { flag = false; }
    } connecting{control_connecting_};
    Connection connection = co_await connect_channel(executor_, *backend_, serial, port_, phone_socket_);
    if (attempt != attempt_id_ || !running_ || !video_ || video_closing_) {
        // The attempt ended meanwhile: no server reads this connection.
        if (connection.socket) {
            boost::system::error_code ec;
            connection.socket->close(ec);
        }
        co_return;
    }
    if (!connection.socket) {
        logs().warn("Canale di controllo non attivo: " + connection.error, serial, 30.0);
        co_return;
    }
    try {
        enable_keep_alive(*connection.socket);
        auto channel = std::make_shared<input::ControlChannel>(serial, std::move(*connection.socket));
        close_control();
        control_ = channel;
        control_taken_ = true;
        control_since_ = Clock::now();
        auto self = shared_from_this();
        core::Task::spawn(
            executor_, [self, channel]() -> core::awaitable<void> { co_await self->_watch_control(channel); },
            "control reader " + serial);
        logs().success("Canale di controllo attivo", serial);
    } catch (const std::exception& e) {
        logs().warn(fmt::format("Canale di controllo non attivo: {}", e.what()), serial, 30.0);
    }
}

core::awaitable<void> DeviceStream::_watch_control(std::shared_ptr<input::ControlChannel> channel) {
    const std::uint64_t attempt = attempt_id_;
    try {
        co_await channel->read_until_closed();
        // A channel this side closed (clean-up, stop) is no longer the current one.
        if (control_ != channel) co_return;
        // The channel is closed now, so input already takes adb. A server
        // that ended closes its video too: give that a moment to show, so
        // that only a channel lost while video stands restarts the attempt.
        co_await core::sleep(timings_.control_loss_grace);
    } catch (...) {
        co_return;
    }
    // Both are checked again after the grace period, during which a new attempt or a new channel
    // may have taken over.
    if (attempt == attempt_id_ && control_ == channel) _on_control_lost();
}

void DeviceStream::_on_control_lost() {
    // Only while video stands: otherwise the attempt is ending anyway.
    if (!running_ || !streaming_ || !video_ || video_closing_) return;
    logs().warn("Canale di controllo perso: riavvio stream", serial, 30.0);
    control_lost_ = true;
    // Has to be read before close_control() resets control_. Having no channel at all counts as
    // zero time lived.
    lost_channel_lived_ = control_ ? Clock::now() - control_since_ : Clock::duration::zero();
    close_control();
    // Ends the splitter, hence the attempt; the loop starts a new server.
    close_video();
}

// Returns the live channel, or tries once to reconnect it. Null means that input has no channel
// for now, be it for good reason or after a failed try.
core::awaitable<std::shared_ptr<input::ControlChannel>> DeviceStream::ensure_control() {
    if (control_ && control_->alive()) co_return control_;
    if (!(running_ && port_ != 0 && video_)) co_return nullptr;
    // Still connecting, or the attempt is ending: nothing to offer yet.
    if (video_closing_ || !attempt_connected_ || control_connecting_) co_return nullptr;
    if (!control_reconnectable()) {
        // The forward would accept a new connection that no server reads. A
        // channel that exists is watched by its reader, which restarts the
        // attempt; a server that took none is restarted here.
        if (!control_) _on_control_lost();
        co_return nullptr;
    }
    logs().info("Canale di controllo caduto: riconnessione...", serial, 30.0);
    co_await _connect_control();
    // Goes through control() rather than control_, so that a failed connect or a channel that has
    // already died gives null.
    co_return control();
}

// Runs for the whole session, across attempts. Every control_retry it looks whether a connected
// attempt lacks a live channel, and leaves all other states to the session loop.
core::awaitable<void> DeviceStream::_monitor_control() {
    while (running_) {
        try {
            co_await core::sleep(timings_.control_retry);
        } catch (...) {
            co_return;  // cancelled: the session is over
        }
        const bool wanted = running_ && port_ != 0 && video_ && !video_closing_ && attempt_connected_ &&
                            !control_connecting_ && !control();
        if (!wanted) continue;
        if (!control_reconnectable()) {
            if (!control_) _on_control_lost();
            continue;
        }
        try {
            logs().info("Canale di controllo spento: riconnessione...", serial, 30.0);
            auto channel = co_await ensure_control();
            (void)channel;
        } catch (const boost::system::system_error& e) {
            // Cancellation must end the loop; any other failure is logged and tried again after
            // the next sleep.
            if (is_cancellation(e)) co_return;
            logs().warn(fmt::format("Riconnessione controllo fallita: {}", e.code().message()), serial);
        } catch (const std::exception& e) {
            logs().warn(fmt::format("Riconnessione controllo fallita: {}", e.what()), serial);
        }
    }
}

core::awaitable<void> DeviceStream::_log_proc_output(std::shared_ptr<ServerProcess> process) {
    for (;;) {
        std::optional<std::string> raw;
        try {
            auto next = co_await process->read_line();
            raw = std::move(next);
        } catch (...) {
            co_return;
        }
        if (!raw) co_return;
        const std::string line = trim(core::to_utf8_text(*raw));
        if (line.empty()) continue;
        // The server's own words, marked as its own (they are in English).
        if (is_logged_server_error(line)) {
            logs().warn("scrcpy-server dice: " + line, serial, 30.0);
        } else {
            logs().info("scrcpy-server dice: " + line, serial, 30.0);
        }
        _on_server_output(line);
    }
}

void DeviceStream::_on_server_output(const std::string& line) {
    const ServerLine kind = classify_server_line(line);
    if (kind.ready) ready_.set();
    if (!kind.error) return;
    // Only the first error is kept, as the lines after it are often just its consequences;
    // run_attempt puts it into its message.
    if (!server_error_) server_error_ = line;
    ready_.set();
    // Without a video socket there is nothing to close, and the error recorded above is what fails
    // an attempt still waiting for readiness.
    if (kind.encoder_failure && video_) {
        if (!HW_ENCODER_FAILED.contains(serial) && !settings_.stream.software_encoder) {
            HW_ENCODER_FAILED.insert(serial);
            logs().warn(fmt::format("Encoder hw fallito per {}, prossimo tentativo con software", serial), serial);
        }
        // The pending read then returns 0, which ends the attempt; the next one finds the serial
        // in HW_ENCODER_FAILED and takes the software path.
        close_video();
    }
}

// Ends the attempt by closing the video socket when data stops for too long or the server process
// dies. It never restarts anything itself; the session loop does.
core::awaitable<void> DeviceStream::_watch_server_proc(std::shared_ptr<ServerProcess> process) {
    try {
        int silent_periods = 0;
        Clock::time_point raised_at{};
        while (running_) {
            const bool server_dead = !process || !process->running();
            if (Clock::now() - last_data_ > timings_.stall_limit) {
                bool online = false;
                if (!server_dead) {
                    const bool answered = co_await backend_->is_device_online(serial);
                    online = answered;
                }
                // A reachable phone with a running server may just show a still screen, so three
                // silent periods are let pass, raising the count from 0 to 3. The fourth closes
                // the video, after about four times stall_limit without data.
                if (server_dead || !online || silent_periods >= 3) {
                    std::string why;
                    if (server_dead) why = " (server morto)";
                    else if (!online) why = " (device non raggiungibile)";
                    logs().warn("Stream video in stallo" + why + ": riavvio automatico", serial);
                    close_video();
                    co_return;
                }
                ++silent_periods;
                // Gives the stream a full new stall_limit. raised_at remembers this artificial
                // time, so that only a later value, set by real data, clears the count of silent
                // periods.
                last_data_ = Clock::now();
                raised_at = last_data_;
                logs().info("Stream muto da 30s ma device attivo: probabile schermo statico, attendo", serial, 120.0);
                continue;
            }
            if (silent_periods > 0 && last_data_ > raised_at) silent_periods = 0;
            // A dead server is acted on within about a second, without waiting for the stall
            // limit.
            if (server_dead) {
                if (video_ && !video_closing_) {
                    logs().warn("scrcpy-server terminato in silenzio: riavvio stream", serial);
                    close_video();
                }
                co_return;
            }
            co_await core::sleep(1s);
        }
    } catch (...) {
        // Cancellation or any error ends the watchdog silently.
    }
}

// A failed or unreadable answer leaves the size as it was and does not stop the session.
core::awaitable<void> DeviceStream::_detect_native_resolution() {
    if (auto cached = NATIVE_SIZE_CACHE.find(serial); cached != NATIVE_SIZE_CACHE.end()) {
        native_width_ = cached->second.first;
        native_height_ = cached->second.second;
        co_return;
    }
    std::vector<std::string> args{"shell", "wm", "size"};
    const AdbExecResult answer = co_await backend_->adb_exec(serial, std::move(args), 30.0);
    if (!answer.ok) co_return;
    const auto size = parse_wm_size(answer.out);
    if (!size) co_return;
    native_width_ = size->first;
    native_height_ = size->second;
    NATIVE_SIZE_CACHE[serial] = *size;
    logs().info(fmt::format("Risoluzione nativa: {}x{}", size->first, size->second), serial);
}

core::awaitable<void> DeviceStream::_remove_forward() {
    if (port_ == SOCKETS_THROUGH_SERVER) port_ = 0;  // no forward was made
    if (port_ != 0) {
        const int port = std::exchange(port_, 0);
        if (attempt_port_ == port) attempt_port_ = 0;
        start_forward_removal(port);
    }
    // Whoever removes the forward, a caller that finds it in progress waits
    // for it, so that no forward is left once stop() has returned.
    co_await join_quietly(forward_removal_, FORWARD_REMOVAL_LIMIT);
}

void DeviceStream::start_forward_removal(int port) {
    // A task of its own: cancelling the session (stop() does) must not kill
    // the adb child halfway and leave the forward in place.
    auto backend = backend_;
    auto who = serial;
    forward_removal_ = core::Task::spawn(
        executor_,
        [backend, who, port]() -> core::awaitable<void> {
            std::vector<std::string> args{"forward", "--remove", fmt::format("tcp:{}", port)};
            const AdbExecResult removed = co_await backend->adb_exec(who, std::move(args), 30.0);
            (void)removed;
        },
        "forward removal " + serial);
}

void DeviceStream::close_control() {
    if (!control_) return;
    control_->close();
    // Once reset, _watch_control finds that its channel is no longer current and does not treat
    // the closing as a loss.
    control_.reset();
}

void DeviceStream::close_video() {
    if (!video_ || video_closing_) return;
    // Set before the socket is closed, because the aborted read checks it to report a normal end
    // instead of throwing.
    video_closing_ = true;
    boost::system::error_code ec;
    video_->shutdown(tcp::socket::shutdown_both, ec);
    video_->close(ec);
}

// The clean-up for a cancelled session: the same releases as _cleanup_server, but without any wait
// and without touching the forward.
void DeviceStream::cleanup_now() {
    watchdog_task_.cancel();
    reader_task_.cancel();
    close_control();
    close_video();
    video_.reset();
    if (server_) server_->terminate();
    server_.reset();
    fanout_.reset_cache();
}

core::awaitable<void> DeviceStream::_cleanup_server() {
    // The watchdog and the reader go first, so that neither reacts to the sockets and the process
    // being taken down below.
    co_await cancel_and_join(watchdog_task_, 500ms);
    co_await cancel_and_join(reader_task_, 500ms);
    close_control();
    close_video();
    video_.reset();
    // Moved out before the wait, so that a stop() running meanwhile finds server_ empty and does
    // not end the same process twice.
    auto process = std::move(server_);
    co_await terminate_and_wait(std::move(process));
    fanout_.reset_cache();
    co_await _remove_forward();
    attempt_port_ = 0;
}

// Can overlap with the session's own clean-up: moved pointers, the zeroed port and the closing
// flag let each resource be released once.
core::awaitable<void> DeviceStream::stop() {
    running_ = false;
    // Sent before the waits below, so viewers need not sit through them.
    fanout_._signal_stream_end();
    close_control();
    close_video();
    video_.reset();
    auto process = std::move(server_);
    co_await terminate_and_wait(std::move(process));
    co_await _remove_forward();
    // Cancelled only after the sockets and the server are gone, so a session blocked on them may
    // already be ending on its own.
    co_await cancel_and_join(session_task_, 2s);
    co_await cancel_and_join(monitor_task_, 2s);
    // A control connection that completed while the tasks were ending.
    close_control();
    // A forward the cancelled session was still making is removed by now.
    co_await join_quietly(forward_removal_, FORWARD_REMOVAL_LIMIT);
}

}  // namespace tessaro::streaming
