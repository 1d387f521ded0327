// `InputRelay`: routes the dashboard's input (touches, taps, swipes, wheel
// scrolls, keys, text) to the phone under the pointer, the selected phones or
// every online phone, over their control channels, with adb "input" commands
// as the fallback; and records and replays tap macros. Split by concern:
// input_relay.cpp (targets, channels, the operations), input_relay_fallbacks.cpp
// (adb commands and their scaling), macro_replay.cpp (recording and replay).
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/asio.hpp"
#include "input/input_lanes.hpp"
#include "input/input_relay_backend.hpp"
#include "input/macros.hpp"

namespace tessaro::input {

class ControlChannel;

// The clock and the pauses of the relay; tests replace them.
struct InputRelayHooks {
    using Clock = std::chrono::steady_clock;
    // Monotonic now (reconnection spacing); default Clock::now.
    std::function<Clock::time_point()> clock;
    // The pause between swipe moves and between replayed taps; default
    // core::sleep.
    std::function<core::awaitable<void>(Clock::duration)> sleep;
};

// A position with the frame size it is meant for.
struct FramePoint {
    double x = 0.0;
    double y = 0.0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool operator==(const FramePoint&) const = default;
};

// The first "<digits>x<digits>" of a text, as "wm size" prints the screen.
std::optional<FrameSize> parse_wm_size(std::string_view text);

// Who sends an input call and how long the caller waits for it.
struct InputScope {
    // The sender's own focus (the phone under its dashboard's pointer), so
    // that two operators each drive their own phone; absent: the relay's
    // focused_serial.
    std::optional<std::string> focus;
    // Return once every share is queued instead of once it has run.
    bool queue_only = false;
    // The sender's own selection (each dashboard has one); absent: the
    // service's selected phones.
    std::optional<std::vector<std::string>> selection;
};

// One per web service, used only on the service loop. Input operations
// report nothing: a phone that fails is skipped and the others go on.
class InputRelay {
public:
    using Clock = InputRelayHooks::Clock;

    static constexpr double RECONNECT_INTERVAL_S = 3.0;
    static constexpr double FALLBACK_TIMEOUT_S = 3.0;
    static constexpr double FALLBACK_LOCK_WAIT_S = 1.0;
    static constexpr double REPLAY_PAUSE_S = 0.05;
    static constexpr double FOCUS_LOG_THROTTLE_S = 30.0;

    // Both managers must outlive the relay.
    InputRelay(devices::AdbManager& adb, streaming::StreamManager& streams, InputRelayHooks hooks = {});
    // Without a stream manager: no channels, no known sizes.
    explicit InputRelay(devices::AdbManager& adb, InputRelayHooks hooks = {});
    InputRelay(std::shared_ptr<RelayAdb> adb, std::shared_ptr<RelayStreams> streams, InputRelayHooks hooks = {});
    ~InputRelay();
    InputRelay(const InputRelay&) = delete;
    InputRelay& operator=(const InputRelay&) = delete;

    // --- modes -------------------------------------------------------------
    bool broadcast_mode() const { return broadcast_mode_; }
    // Logs "Modalità input: BROADCAST" or "Modalità input: SINGOLO".
    void set_broadcast_mode(bool on);
    const std::optional<std::string>& focused_serial() const { return focused_serial_; }
    // The current value changes nothing; a new non-empty one is logged
    // (throttled to once per 30 s per phone).
    void set_focused_serial(std::optional<std::string> serial);

    // --- input (positions in a frame of width x height pixels) -------------
    // Each call picks its targets at once and queues each phone's share on
    // that phone's lane (input_lanes.hpp): one phone's input keeps its order,
    // and a slow phone delays no other. The call returns when every share
    // has run, or at once with `scope.queue_only`. A frame size of 0 means
    // the position is in the phone's physical pixels: it is mapped through
    // the phone's screen size, or sent through adb when that is unknown.
    //
    // action: "down", "move" or "up"; anything else sends nothing.
    core::awaitable<InputResult> touch(std::string action, double x, double y, std::int64_t width,
                                       std::int64_t height, double pressure = 1.0, InputScope scope = {});
    core::awaitable<InputResult> tap(double x, double y, std::int64_t width, std::int64_t height,
                                     InputScope scope = {});
    core::awaitable<InputResult> swipe(double x1, double y1, double x2, double y2, double duration_ms = 300,
                                       std::int64_t width = 0, std::int64_t height = 0, InputScope scope = {});
    core::awaitable<InputResult> scroll(double x, double y, std::int64_t width, std::int64_t height,
                                        double hscroll = 0.0, double vscroll = 0.0, InputScope scope = {});
    // Given a serial (not empty), that phone alone; otherwise the chosen
    // targets.
    core::awaitable<InputResult> keyevent(std::int64_t keycode, std::int64_t metastate = 0,
                                          std::optional<std::string> serial = std::nullopt, InputScope scope = {});
    core::awaitable<InputResult> text(std::string text, std::optional<std::string> serial = std::nullopt,
                                      InputScope scope = {});

    // Moves that a newer move of the same pointer replaced before they were
    // sent (a phone slower than the pointer), since the start.
    std::uint64_t coalesced_moves() const { return lanes_.coalesced_moves(); }

    // --- macros --------------------------------------------------------------
    // True when recording is on afterwards. Records the given focus (the
    // starting dashboard's), else the relay's, else the first selected phone.
    core::awaitable<bool> start_record(std::optional<std::string> focus = std::nullopt);
    // The name the macro was stored under; absent when nothing was stored.
    core::awaitable<std::optional<std::string>> stop_record(std::string name = {});
    bool is_recording() const { return macros_.is_recording(); }
    std::vector<std::string> list_macros() const { return macros_.names(); }
    void delete_macro(const std::string& name);
    // True when the replay ran to its end.
    core::awaitable<bool> replay_macro(std::string name);
    const MacroRecord* macro(const std::string& name) const { return macros_.find(name); }

    // --- internals, public for the tests -------------------------------------
    // Broadcast: every online phone (with a sender's own selection: the
    // focused phone and that selection, when it holds an online phone); else the selection when the
    // focused phone is in it; else the focused phone; else the selection.
    // An empty focused serial counts as none.
    std::vector<std::string> _get_targets() const;
    // The same with the given focus in place of the relay's, and the given
    // selection (when present) in place of the service's.
    std::vector<std::string> _get_targets(const std::optional<std::string>& focus,
                                          const std::optional<std::vector<std::string>>& selection = {}) const;
    std::shared_ptr<ControlChannel> _control_for(const std::string& serial) const;
    // At most one reconnection try per phone every 3 s.
    core::awaitable<std::shared_ptr<ControlChannel>> _control_or_reconnect(std::string serial);
    // Down, eased moves with pauses, a final move and an up, each its own
    // message (positions and size as given).
    core::awaitable<bool> _native_swipe(std::shared_ptr<ControlChannel> channel, double x1, double y1, double x2,
                                        double y2, double duration_ms, std::int64_t width, std::int64_t height);
    // The position in the phone's physical pixels when its size is known and
    // the frame size is not 0; otherwise unchanged.
    std::pair<double, double> _scale_coords(const std::string& serial, double x, double y, std::int64_t width,
                                            std::int64_t height) const;
    // A real scrcpy server drops a touch given for another size than its
    // current video: the point mapped proportionally into that size when it
    // is known and differs; otherwise unchanged.
    FramePoint _to_video_frame(const std::string& serial, FramePoint point) const;
    // The fallbacks: true when the command ran and succeeded.
    core::awaitable<bool> _adb_tap(std::string serial, double x, double y, std::int64_t width, std::int64_t height);
    core::awaitable<bool> _adb_swipe(std::string serial, double x1, double y1, double x2, double y2,
                                     double duration_ms, std::int64_t width, std::int64_t height);
    core::awaitable<bool> _adb_key(std::string serial, std::int64_t keycode);

private:
    core::awaitable<void> pause(Clock::duration d);
    std::vector<std::string> targets_or(const std::optional<std::string>& serial, const InputScope& scope) const;
    // Done at once when it needs no wait: a phone with a live channel and
    // an idle lane; its result, or nothing when the share must be queued.
    using ShareNow = std::function<std::optional<bool>(const std::string&, ControlChannel&)>;
    // Queues work(serial) on each target's lane (moves with their pointer,
    // so that a waiting move may be replaced), unless `now` did the share
    // already; waits as the scope says.
    core::awaitable<InputResult> dispatch(const std::vector<std::string>& targets,
                                          std::function<InputLanes::Work(const std::string&)> work,
                                          const InputScope& scope, std::optional<std::uint64_t> move_pointer = {},
                                          ShareNow now = {});
    // One phone's share of each operation, run on its lane.
    core::awaitable<bool> touch_one(std::string serial, int action, FramePoint point, double pressure);
    core::awaitable<bool> tap_one(std::string serial, FramePoint point);
    // The same over a live channel, without a wait (the shares of ShareNow).
    std::optional<bool> touch_now(const std::string& serial, ControlChannel& channel, int action, FramePoint point,
                                  double pressure);
    std::optional<bool> tap_now(const std::string& serial, ControlChannel& channel, FramePoint point);
    core::awaitable<bool> swipe_one(std::string serial, FramePoint from, FramePoint to, double duration_ms);
    // A position without a frame size, in physical pixels, with the phone's
    // screen as its frame; unchanged when it has a size or the screen is
    // unknown.
    FramePoint in_screen_frame(const std::string& serial, FramePoint point) const;

    std::shared_ptr<RelayAdb> adb_;
    std::shared_ptr<RelayStreams> streams_;
    InputRelayHooks hooks_;
    bool broadcast_mode_ = false;
    std::optional<std::string> focused_serial_;
    std::map<std::string, FramePoint> pending_downs_;
    std::map<std::string, Clock::time_point> last_reconnect_;
    MacroBook macros_;
    // Last: its destructor cancels work that refers to the members above.
    InputLanes lanes_;
};

}  // namespace tessaro::input
