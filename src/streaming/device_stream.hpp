// `DeviceStream`: one phone's scrcpy session. It pushes and starts the
// server, forwards a local port to it, reads the video into the fan-out,
// offers the control channel, and reconnects by itself after failures.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

#include "core/asio.hpp"
#include "core/async_mutex.hpp"
#include "core/event.hpp"
#include "core/semaphore.hpp"
#include "core/task.hpp"
#include "streaming/device_stream_backend.hpp"
#include "streaming/frame_fanout.hpp"
#include "streaming/scrcpy_command.hpp"

namespace tessaro::config {
struct AppSettings;
}
namespace tessaro::input {
class ControlChannel;
}

namespace tessaro::streaming {

// Process-wide registries, touched only on the service loop.
// Phones that received the server file during this run; an attempt that
// fails with an error removes its phone so that the next one pushes again.
extern std::set<std::string> JAR_PUSHED;
// Phones whose hardware encoder failed: the software encoder from then on.
extern std::set<std::string> HW_ENCODER_FAILED;
// serial -> physical screen size, asked once per phone per run.
extern std::map<std::string, std::pair<int, int>> NATIVE_SIZE_CACHE;
// Serialises the choice of a local port with the creation of its forward,
// so that two sessions never pick the same port.
core::AsyncMutex& forward_port_lock();

struct VideoSize {
    int width = 0;
    int height = 0;
    bool operator==(const VideoSize&) const = default;
};

// The waits of a session; tests shorten them.
struct StreamTimings {
    using duration = std::chrono::steady_clock::duration;
    duration ready_limit = std::chrono::seconds(10);  // named in the failure text
    duration stall_limit = std::chrono::seconds(30);
    duration control_retry = std::chrono::seconds(5);
    // A control channel that lived this long before it was lost counts as
    // the first loss again: only quick losses in a row lengthen the pause.
    duration control_steady = std::chrono::seconds(60);
    // A lost control channel waits this long for the video to end as well
    // (a server that ends closes both) before it restarts a standing stream.
    duration control_loss_grace = std::chrono::milliseconds(500);
    double backoff_scale = 1.0;  // multiplies the reconnection pause
};

class DeviceStream : public std::enable_shared_from_this<DeviceStream> {
public:
    using Queue = FrameFanout::Queue;
    using Clock = std::chrono::steady_clock;

    // Nothing runs until start(). `settings`, `backend` and `start_semaphore`
    // (when given) must outlive the stream.
    DeviceStream(core::Executor executor, std::string serial, const config::AppSettings& settings,
                 std::shared_ptr<StreamBackend> backend, core::AsyncSemaphore* start_semaphore = nullptr,
                 StreamOverrides overrides = {}, StreamTimings timings = {});
    ~DeviceStream();
    DeviceStream(const DeviceStream&) = delete;
    DeviceStream& operator=(const DeviceStream&) = delete;

    const std::string serial;

    // Read at every connection attempt; absent or 0 means the global setting.
    std::optional<int> max_size_override;
    std::optional<int> max_fps_override;
    std::optional<int> bit_rate_override;
    // The overrides before a zoom, kept for the unzoom.
    std::optional<StreamOverrides> _pre_zoom;

    StreamOverrides overrides() const { return {max_size_override, max_fps_override, bit_rate_override}; }
    void set_overrides(const StreamOverrides& o);

    // Launches the session and the control monitor and returns at once;
    // does nothing on a running session.
    core::awaitable<void> start();
    // Ends the session for good: viewers get the end marker, the server
    // child and the forward are gone. Errors are ignored.
    core::awaitable<void> stop();
    bool alive() const;
    bool running() const { return running_; }

    // The phone's physical screen; (0, 0) while unknown.
    std::pair<int, int> native_size() const { return {native_width_, native_height_}; }
    // The picture size of the current video, from its latest SPS; absent
    // before the first one of a connection.
    std::optional<VideoSize> video_size() const;

    // The control channel when one is open; never reconnects.
    std::shared_ptr<input::ControlChannel> control() const;
    // A live control channel, or null. The scrcpy server takes its control
    // socket once, before its first frame: only a server that has neither
    // taken one nor sent video gets a new connection. A channel lost after
    // that restarts the attempt (a new server brings a new channel) and
    // this answers null until then, so input goes through adb meanwhile.
    core::awaitable<std::shared_ptr<input::ControlChannel>> ensure_control();

    std::shared_ptr<Queue> subscribe() { return fanout_.subscribe(); }
    void unsubscribe(const std::shared_ptr<Queue>& queue) { fanout_.unsubscribe(queue); }
    FrameItem last_keyframe() const { return fanout_.last_keyframe(); }
    FrameFanout& fanout() { return fanout_; }

    // The port of the current forward; 0 while none exists.
    int forwarded_port() const { return port_; }
    // port_ of a session whose sockets cross the phone's own (remote) adb
    // server instead of a local forward.
    static constexpr int SOCKETS_THROUGH_SERVER = -1;

    // Internals of the session, public for the tests.
    core::awaitable<void> _run();
    core::awaitable<void> _run_scrcpy_server(std::filesystem::path server_file);
    void _on_server_output(const std::string& line);
    core::awaitable<void> _detect_native_resolution();

private:
    core::awaitable<std::size_t> run_attempt(const std::filesystem::path& server_file);
    // The forward's port is recorded; returns the session id (scid).
    core::awaitable<std::string> choose_port_and_forward();
    core::awaitable<void> connect_video();
    core::awaitable<void> _connect_control();
    core::awaitable<void> _log_proc_output(std::shared_ptr<ServerProcess> process);
    core::awaitable<void> _watch_server_proc(std::shared_ptr<ServerProcess> process);
    core::awaitable<void> _monitor_control();
    // Reads the channel until the server closes it; a loss of the current
    // channel while video stands restarts the attempt.
    core::awaitable<void> _watch_control(std::shared_ptr<input::ControlChannel> channel);
    void _on_control_lost();
    // Whether a new control connection can still reach this attempt's server.
    bool control_reconnectable() const { return !control_taken_ && !video_flowing_; }
    core::awaitable<void> _remove_forward();
    void start_forward_removal(int port);
    core::awaitable<void> _cleanup_server();
    // The clean-up steps that need no waiting; the cancelled session runs
    // these and leaves the forward removal to a task of its own.
    void cleanup_now();
    void close_video();
    void close_control();
    void end_server_child();
    bool software_path() const;

    core::Executor executor_;
    const config::AppSettings& settings_;
    std::shared_ptr<StreamBackend> backend_;
    core::AsyncSemaphore* start_semaphore_;
    StreamTimings timings_;

    bool running_ = false;
    core::Task session_task_;
    core::Task monitor_task_;
    core::Task reader_task_;
    core::Task watchdog_task_;
    core::Task forward_removal_;

    std::shared_ptr<ServerProcess> server_;
    int port_ = 0;
    std::string phone_socket_;  // "scrcpy_<scid>" when port_ is SOCKETS_THROUGH_SERVER
    int attempt_port_ = 0;  // the current attempt's port, kept for a cancelled clean-up
    std::shared_ptr<boost::asio::ip::tcp::socket> video_;
    bool video_closing_ = false;
    std::shared_ptr<input::ControlChannel> control_;
    // Per attempt: which attempt a control connection belongs to, whether
    // its server took a control socket, whether video came, whether the
    // attempt's own control step is over, whether a connection is under way.
    std::uint64_t attempt_id_ = 0;
    bool control_taken_ = false;
    bool video_flowing_ = false;
    bool attempt_connected_ = false;
    bool control_connecting_ = false;
    bool streaming_ = false;  // the splitter reads this attempt's video
    // The attempt ended because its control channel was lost, and how long
    // that channel had lived; quick losses in a row lengthen the pause.
    bool control_lost_ = false;
    Clock::time_point control_since_{};
    Clock::duration lost_channel_lived_{};
    int control_losses_ = 0;

    core::AsyncEvent ready_;
    std::optional<std::string> server_error_;

    int native_width_ = 0;
    int native_height_ = 0;
    Clock::time_point last_data_{};
    FrameFanout fanout_;
};

}  // namespace tessaro::streaming
