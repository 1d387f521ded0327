// The input relay's target choice, channel lookup and input operations; the
// adb fallbacks are in input_relay_fallbacks.cpp, macros in macro_replay.cpp.
#include "input/input_relay.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "core/task.hpp"
#include "core/timing.hpp"
#include "devices/adb_manager.hpp"
#include "devices/device_state.hpp"
#include "input/control_channel.hpp"
#include "logging/log_manager.hpp"

namespace tessaro::input {

namespace {

using core::is_cancellation;

// Turns one input call into one share per target phone and gives each share the quickest route
// open to it. An operation picks its targets, then dispatch either sends a share at once over a
// live channel or queues it on the phone's lane. A queued share looks up the control channel when
// it runs, and touches, taps, swipes and keys have an adb path when there is none. Positions pass
// through in_screen_frame and then _to_video_frame before a channel send. The pending downs and
// reconnection times are kept per serial and shared by these paths.
std::optional<int> action_code(const std::string& action) {
    if (action == "down") return ACTION_DOWN;
    if (action == "move") return ACTION_MOVE;
    if (action == "up") return ACTION_UP;
    return std::nullopt;
}

}  // namespace

InputRelay::InputRelay(devices::AdbManager& adb, streaming::StreamManager& streams, InputRelayHooks hooks)
    : InputRelay(adb_of(adb), streams_of(streams), std::move(hooks)) {}

InputRelay::InputRelay(devices::AdbManager& adb, InputRelayHooks hooks)
    : InputRelay(adb_of(adb), no_streams(), std::move(hooks)) {}

InputRelay::InputRelay(std::shared_ptr<RelayAdb> adb, std::shared_ptr<RelayStreams> streams, InputRelayHooks hooks)
    : adb_(std::move(adb)), streams_(streams ? std::move(streams) : no_streams()), hooks_(std::move(hooks)) {
    // Only an empty hook gets the default, so a caller may replace the clock and keep the real
    // sleep, or the other way round.
    if (!hooks_.clock) hooks_.clock = [] { return Clock::now(); };
    if (!hooks_.sleep) hooks_.sleep = [](Clock::duration d) { return core::sleep(d); };
}

InputRelay::~InputRelay() = default;

void InputRelay::set_broadcast_mode(bool on) {
    broadcast_mode_ = on;
    logs().info(on ? "Modalità input: BROADCAST" : "Modalità input: SINGOLO");
}

void InputRelay::set_focused_serial(std::optional<std::string> serial) {
    if (serial == focused_serial_) return;
    focused_serial_ = std::move(serial);
    // An empty serial is stored like any other value, and differs from an absent one, but it names
    // no phone to log.
    if (focused_serial_ && !focused_serial_->empty())
        logs().info("Focus su dispositivo", *focused_serial_, FOCUS_LOG_THROTTLE_S);
}

std::vector<std::string> InputRelay::_get_targets() const { return _get_targets(focused_serial_); }

std::vector<std::string> InputRelay::_get_targets(const std::optional<std::string>& focus,
                                                  const std::optional<std::vector<std::string>>& selection) const {
    using devices::DeviceStatus;
    std::vector<std::string> targets;
    const devices::DeviceMap& map = adb_->devices();
    const auto chosen = [&](const devices::DeviceState& record) {
        if (!selection) return record.selected;
        return std::find(selection->begin(), selection->end(), record.serial()) != selection->end();
    };
    std::vector<std::string> selected;
    for (const auto& record : map)
        if (record.status == DeviceStatus::ONLINE && chosen(record)) selected.push_back(record.serial());
    if (broadcast_mode_) {
        // A dashboard's broadcast with a selection reaches that selection
        // (and the leading phone) only.
        const bool narrowed = selection && !selected.empty();
        for (const auto& record : map) {
            if (record.status != DeviceStatus::ONLINE) continue;
            const bool leads = focus && *focus == record.serial();
            if (!narrowed || leads || chosen(record)) targets.push_back(record.serial());
        }
        return targets;
    }
    // The dashboard clears the focus with an empty serial: no phone then.
    if (focus && !focus->empty()) {
        // The phone under the pointer always gets the input; the selection
        // joins in only when that phone is part of it.
        if (std::find(selected.begin(), selected.end(), *focus) != selected.end()) return selected;
        return {*focus};
    }
    return selected;
}

std::vector<std::string> InputRelay::targets_or(const std::optional<std::string>& serial,
                                                const InputScope& scope) const {
    if (serial && !serial->empty()) return {*serial};
    return _get_targets(scope.focus ? scope.focus : focused_serial_, scope.selection);
}

std::shared_ptr<ControlChannel> InputRelay::_control_for(const std::string& serial) const {
    return streams_->control(serial);
}

// Gives the live channel, or tries to open one if the phone has a stream and its last try is old
// enough. A null result is an ordinary outcome that sends the caller to its adb path or to a false
// result. The serial is taken by value because the coroutine still needs it after the wait.
core::awaitable<std::shared_ptr<ControlChannel>> InputRelay::_control_or_reconnect(std::string serial) {
    if (!streams_->has_stream(serial)) co_return nullptr;
    if (auto live = streams_->control(serial)) co_return live;
    const auto now = hooks_.clock();
    const auto last = last_reconnect_.find(serial);
    const auto spacing = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(RECONNECT_INTERVAL_S));
    // A burst of input to a dead phone makes one connection attempt, not many.
    if (last != last_reconnect_.end() && now - last->second < spacing) co_return nullptr;
    // Stamped before the wait, so that a call arriving while the connection is still being made
    // finds the new time and does not start a second one. A failed try counts towards the spacing
    // as well.
    last_reconnect_[serial] = now;
    std::shared_ptr<ControlChannel> channel;
    bool failed = false;
    try {
        channel = co_await streams_->ensure_control(serial);
    } catch (const std::exception& e) {
        // A cancelled wait must unwind the coroutine; swallowing it here would let the share go on
        // to its fallback.
        if (is_cancellation(e)) throw;
        failed = true;
    }
    // After a failure the stream is asked once more, since it may hold a channel by now; otherwise
    // this is null.
    if (failed) co_return streams_->control(serial);
    co_return channel;
}

// Expects a point that already has a frame: without a size there is no ratio to scale by, and the
// point comes back as it was.
FramePoint InputRelay::_to_video_frame(const std::string& serial, FramePoint point) const {
    if (point.width <= 0 || point.height <= 0) return point;
    const auto video = streams_->video_size(serial);
    if (!video || video->width <= 0 || video->height <= 0) return point;
    if (video->width == point.width && video->height == point.height) return point;
    // Each axis is scaled on its own. The point (540, 960) in a 1080x1920 frame becomes (360, 640)
    // for a 720x1280 video, and the result carries the video's size, which the channel message
    // needs. The cast keeps the division in floating point.
    return FramePoint{point.x * video->width / static_cast<double>(point.width),
                      point.y * video->height / static_cast<double>(point.height), video->width, video->height};
}

core::awaitable<void> InputRelay::pause(Clock::duration d) {
    // A zero or negative length returns without calling the sleep hook.
    if (d <= Clock::duration::zero()) co_return;
    co_await hooks_.sleep(d);
}

FramePoint InputRelay::in_screen_frame(const std::string& serial, FramePoint point) const {
    if (point.width > 0 && point.height > 0) return point;
    const FrameSize screen = streams_->native_size(serial);
    if (screen.width <= 0 || screen.height <= 0) return point;
    // Only the size is filled in; x and y stay as they are. A point (500, 800) with size 0 on a
    // 1080x2400 screen becomes (500, 800) in 1080x2400, which _to_video_frame can then scale.
    return FramePoint{point.x, point.y, screen.width, screen.height};
}

// Targets and scope are references, so the caller must keep them alive until this coroutine
// returns; the operations do so by awaiting it directly. The work factory is called once for each
// queued phone, and its closures hold their own copies of serial and arguments because they can
// run after a queue_only call has returned.
core::awaitable<InputResult> InputRelay::dispatch(const std::vector<std::string>& targets,
                                                  std::function<InputLanes::Work(const std::string&)> work,
                                                  const InputScope& scope, std::optional<std::uint64_t> move_pointer,
                                                  ShareNow now) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto batch = std::make_shared<InputBatch>(executor);
    for (const auto& serial : targets) {
        // A phone with a live channel gets its bytes now; one without may
        // start an adb process, which waits for the next turn of the loop.
        const std::shared_ptr<ControlChannel> channel = _control_for(serial);
        // The lane must be idle: a direct send while older input is still queued would overtake
        // it, for example an up arriving before its move.
        if (channel && now && lanes_.idle(serial)) {
            // Without a coroutine, a lane or a turn of the loop: the send
            // itself is most of a broadcast's time per phone then.
            if (const std::optional<bool> sent = now(serial, *channel)) {
                batch->add_share();
                batch->finish_share(*sent);
                continue;
            }
        }
        lanes_.push(executor, serial, work(serial), batch, channel != nullptr, move_pointer);
    }
    // Sealed only after the loop, when no more shares can join, and before the result is read or
    // waited for.
    batch->seal();
    // The result is read without waiting for the queued shares, so it cannot be taken as their
    // final outcome.
    if (scope.queue_only) co_return batch->result();
    const InputResult result = co_await batch->wait();
    co_return result;
}

// Over a channel each event is sent as it comes. Without one a gesture is reduced to a tap: the
// down is remembered, moves are dropped, and the up runs the adb tap. The down and the moves
// return false then, since nothing was sent for them.
core::awaitable<bool> InputRelay::touch_one(std::string serial, int action, FramePoint point, double pressure) {
    std::shared_ptr<ControlChannel> channel;
    if (action == ACTION_MOVE) {
        // A drag over a dead phone must not stall on reconnections.
        channel = _control_for(serial);
    } else {
        channel = co_await _control_or_reconnect(serial);
    }
    // Framing comes before the channel test because a position of unknown size cannot go into a
    // channel message, even when the channel is live; it then takes the adb path below.
    const FramePoint framed = in_screen_frame(serial, point);
    if (channel && framed.width > 0 && framed.height > 0) {
        // This gesture goes over the channel: a down left pending from an
        // earlier one must not turn into a tap at its stale position.
        if (action != ACTION_MOVE) pending_downs_.erase(serial);
        const FramePoint p = _to_video_frame(serial, framed);
        const bool sent = co_await channel->touch(action, p.x, p.y, p.width, p.height, POINTER_ID_MOUSE, pressure);
        co_return sent;
    }
    if (action == ACTION_DOWN) {
        // The point is kept as given, not framed, because _adb_tap receives the original size with
        // it. A second down replaces the first.
        pending_downs_[serial] = point;
    } else if (action == ACTION_UP) {
        const auto pending = pending_downs_.find(serial);
        if (pending != pending_downs_.end()) {
            // The tap lands where the finger went down; the up's own position is not used. The
            // entry is copied and erased before the wait, so this down cannot produce a second tap
            // and no iterator is held while other input changes the map. An up with no pending
            // down sends nothing.
            const FramePoint p = pending->second;
            pending_downs_.erase(pending);
            const bool ran = co_await _adb_tap(serial, p.x, p.y, p.width, p.height);
            co_return ran;
        }
    }
    co_return false;
}

// Mirrors the channel branch of touch_one without suspending. It gives nothing when the frame size
// is unknown, and dispatch then queues the share, so touch_one can use adb.
std::optional<bool> InputRelay::touch_now(const std::string& serial, ControlChannel& channel, int action,
                                          FramePoint point, double pressure) {
    const FramePoint framed = in_screen_frame(serial, point);
    if (framed.width <= 0 || framed.height <= 0) return std::nullopt;
    if (action != ACTION_MOVE) pending_downs_.erase(serial);
    const FramePoint p = _to_video_frame(serial, framed);
    return channel.try_touch_now(action, p.x, p.y, p.width, p.height, POINTER_ID_MOUSE, pressure);
}

std::optional<bool> InputRelay::tap_now(const std::string& serial, ControlChannel& channel, FramePoint point) {
    const FramePoint framed = in_screen_frame(serial, point);
    if (framed.width <= 0 || framed.height <= 0) return std::nullopt;
    const FramePoint p = _to_video_frame(serial, framed);
    return channel.try_tap_now(p.x, p.y, p.width, p.height);
}

// The adb fallback gets the original point rather than the framed one. Once a channel is chosen
// its result is final: a failed send is not repeated through adb, which could tap twice.
core::awaitable<bool> InputRelay::tap_one(std::string serial, FramePoint point) {
    auto channel = co_await _control_or_reconnect(serial);
    const FramePoint framed = in_screen_frame(serial, point);
    if (channel && framed.width > 0 && framed.height > 0) {
        const FramePoint p = _to_video_frame(serial, framed);
        const bool sent = co_await channel->tap(p.x, p.y, p.width, p.height);
        co_return sent;
    }
    const bool ran = co_await _adb_tap(serial, point.x, point.y, point.width, point.height);
    co_return ran;
}

core::awaitable<bool> InputRelay::swipe_one(std::string serial, FramePoint from, FramePoint to, double duration_ms) {
    auto channel = co_await _control_or_reconnect(serial);
    const FramePoint framed_from = in_screen_frame(serial, from);
    const FramePoint framed_to = in_screen_frame(serial, to);
    // Testing the start point is enough: swipe gives both ends the same size, and both are framed
    // from the same phone's screen, so they have a frame together or not at all.
    if (channel && framed_from.width > 0 && framed_from.height > 0) {
        const FramePoint a = _to_video_frame(serial, framed_from);
        const FramePoint b = _to_video_frame(serial, framed_to);
        const bool sent = co_await _native_swipe(channel, a.x, a.y, b.x, b.y, duration_ms, a.width, a.height);
        co_return sent;
    }
    const bool ran = co_await _adb_swipe(serial, from.x, from.y, to.x, to.y, duration_ms, from.width, from.height);
    co_return ran;
}

core::awaitable<InputResult> InputRelay::touch(std::string action, double x, double y, std::int64_t width,
                                               std::int64_t height, double pressure, InputScope scope) {
    if (macros_.is_recording()) macros_.capture(action, x, y, width, height);
    const auto targets = _get_targets(scope.focus ? scope.focus : focused_serial_, scope.selection);
    if (targets.empty()) co_return InputResult{};
    // A touch on a phone whose screen the user switched off means the user
    // wants it back: the next stream connection may wake it again.
    if (action == "down")
        for (const auto& serial : targets) devices::SCREEN_OFF_REQUESTED.erase(serial);
    const auto code = action_code(action);
    if (!code) co_return InputResult{};
    const int action_value = *code;
    const FramePoint point{x, y, width, height};
    auto work = [this, action_value, point, pressure](const std::string& serial) -> InputLanes::Work {
        return [this, serial, action_value, point, pressure] { return touch_one(serial, action_value, point, pressure); };
    };
    std::optional<std::uint64_t> move_pointer;
    if (action_value == ACTION_MOVE) move_pointer = POINTER_ID_MOUSE;
    ShareNow now = [this, action_value, point, pressure](const std::string& serial, ControlChannel& channel) {
        return touch_now(serial, channel, action_value, point, pressure);
    };
    const InputResult result = co_await dispatch(targets, std::move(work), scope, move_pointer, std::move(now));
    co_return result;
}

core::awaitable<InputResult> InputRelay::tap(double x, double y, std::int64_t width, std::int64_t height,
                                             InputScope scope) {
    const auto targets = _get_targets(scope.focus ? scope.focus : focused_serial_, scope.selection);
    const FramePoint point{x, y, width, height};
    auto work = [this, point](const std::string& serial) -> InputLanes::Work {
        return [this, serial, point] { return tap_one(serial, point); };
    };
    ShareNow now = [this, point](const std::string& serial, ControlChannel& channel) {
        return tap_now(serial, channel, point);
    };
    const std::optional<std::uint64_t> no_move_pointer;
    const InputResult result = co_await dispatch(targets, std::move(work), scope, no_move_pointer, std::move(now));
    co_return result;
}

core::awaitable<InputResult> InputRelay::swipe(double x1, double y1, double x2, double y2, double duration_ms,
                                               std::int64_t width, std::int64_t height, InputScope scope) {
    const auto targets = _get_targets(scope.focus ? scope.focus : focused_serial_, scope.selection);
    const FramePoint from{x1, y1, width, height};
    const FramePoint to{x2, y2, width, height};
    auto work = [this, from, to, duration_ms](const std::string& serial) -> InputLanes::Work {
        return [this, serial, from, to, duration_ms] { return swipe_one(serial, from, to, duration_ms); };
    };
    const InputResult result = co_await dispatch(targets, std::move(work), scope);
    co_return result;
}

core::awaitable<bool> InputRelay::_native_swipe(std::shared_ptr<ControlChannel> channel, double x1, double y1,
                                                double x2, double y2, double duration_ms, std::int64_t width,
                                                std::int64_t height) {
    // A duration that is not a number or below zero swipes at once.
    const double duration = std::isfinite(duration_ms) && duration_ms > 0 ? duration_ms : 0.0;
    // About one step per 16 ms, kept between 2 and 60. A 300 ms swipe gives floor(18.75) = 18
    // steps with pauses of about 16.7 ms; 1000 ms would give 62 and is held at 60; zero gives 2
    // steps and no pause.
    const int steps = static_cast<int>(std::clamp(std::floor(duration / 16.0), 2.0, 60.0));
    const auto pause_length =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(duration / 1000.0 / steps));

    // Each send's result is left to the channel: a failed one closes it.
    const bool down = co_await channel->touch(ACTION_DOWN, x1, y1, width, height);
    // Runs for steps - 1 moves, 17 for the 300 ms swipe; the last step is the exact end point sent
    // after the loop.
    for (int i = 1; i < steps; ++i) {
        const double t = static_cast<double>(i) / steps;
        // Fast at the start, slow at the end, like a finger.
        const double e = 1.0 - (1.0 - t) * (1.0 - t);
        const double x = std::trunc(x1 + (x2 - x1) * e);
        const double y = std::trunc(y1 + (y2 - y1) * e);
        co_await channel->touch(ACTION_MOVE, x, y, width, height);
        co_await pause(pause_length);
    }
    // Sent with the untruncated end position, so that the finger is at the target before the up
    // lifts it there.
    co_await channel->touch(ACTION_MOVE, x2, y2, width, height);
    co_await channel->touch(ACTION_UP, x2, y2, width, height);
    // Success means that the down was sent; the later results do not change it.
    co_return down;
}

core::awaitable<InputResult> InputRelay::scroll(double x, double y, std::int64_t width, std::int64_t height,
                                                double hscroll, double vscroll, InputScope scope) {
    const auto targets = _get_targets(scope.focus ? scope.focus : focused_serial_, scope.selection);
    const FramePoint point{x, y, width, height};
    auto work = [this, point, hscroll, vscroll](const std::string& serial) -> InputLanes::Work {
        return [this, serial, point, hscroll, vscroll]() -> core::awaitable<bool> {
            auto channel = co_await _control_or_reconnect(serial);
            const FramePoint framed = in_screen_frame(serial, point);
            if (!channel || framed.width <= 0) co_return false;  // wheel input has no adb equivalent
            const FramePoint p = _to_video_frame(serial, framed);
            const bool sent = co_await channel->scroll(p.x, p.y, p.width, p.height, hscroll, vscroll);
            co_return sent;
        };
    };
    const InputResult result = co_await dispatch(targets, std::move(work), scope);
    co_return result;
}

core::awaitable<InputResult> InputRelay::keyevent(std::int64_t keycode, std::int64_t metastate,
                                                  std::optional<std::string> serial, InputScope scope) {
    const auto targets = targets_or(serial, scope);
    auto work = [this, keycode, metastate](const std::string& target) -> InputLanes::Work {
        return [this, target, keycode, metastate]() -> core::awaitable<bool> {
            auto channel = co_await _control_or_reconnect(target);
            if (channel) {
                const bool sent = co_await channel->key_press(keycode, metastate);
                co_return sent;
            }
            // The adb command takes only the keycode, so the metastate is lost on this path.
            const bool ran = co_await _adb_key(target, keycode);
            co_return ran;
        };
    };
    const InputResult result = co_await dispatch(targets, std::move(work), scope);
    co_return result;
}

core::awaitable<InputResult> InputRelay::text(std::string text, std::optional<std::string> serial,
                                              InputScope scope) {
    const auto targets = targets_or(serial, scope);
    // The text is copied into each phone's closure, so a queued share does not depend on this
    // call's argument still existing.
    auto work = [this, text](const std::string& target) -> InputLanes::Work {
        return [this, target, text]() -> core::awaitable<bool> {
            auto channel = co_await _control_or_reconnect(target);
            if (!channel) co_return false;  // text has no adb fallback
            const bool sent = co_await channel->text(text);
            co_return sent;
        };
    };
    const InputResult result = co_await dispatch(targets, std::move(work), scope);
    co_return result;
}

}  // namespace tessaro::input
