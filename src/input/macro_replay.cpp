// The input relay's macro side: starting and stopping a recording, and
// replaying a stored macro on its phone's control channel.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/task.hpp"
#include "devices/adb_manager.hpp"
#include "devices/device_state.hpp"
#include "input/control_channel.hpp"
#include "input/input_relay.hpp"
#include "logging/log_manager.hpp"

namespace tessaro::input {

namespace {

using core::is_cancellation;

// A stored pixel: truncated, kept inside int, NaN as 0.
int to_pixel(double value) {
    // NaN has to go first, because std::clamp would hand it through and casting it to int is
    // undefined.
    if (std::isnan(value)) return 0;
    // The clamp comes before the cast because converting a double outside int's range is undefined
    // too. Truncation goes toward zero, so -3.7 becomes -3.
    const double clamped =
        std::clamp(std::trunc(value), static_cast<double>(std::numeric_limits<int>::min()),
                   static_cast<double>(std::numeric_limits<int>::max()));
    return static_cast<int>(clamped);
}

}  // namespace

// Scans for the first digits, 'x', digits sequence and ignores the text around it, so "Physical
// size: 1080x2400" gives 1080 by 2400. When a second size follows, the first one wins.
std::optional<FrameSize> parse_wm_size(std::string_view text) {
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t i = 0;
    while (i < text.size()) {
        if (!is_digit(text[i])) {
            ++i;
            continue;
        }
        std::size_t run_end = i;
        while (run_end < text.size() && is_digit(text[run_end])) ++run_end;
        // The bound on run_end + 1 is tested first, so a text ending in "1080x" is never read past
        // its end.
        if (run_end + 1 < text.size() && text[run_end] == 'x' && is_digit(text[run_end + 1])) {
            std::size_t second_end = run_end + 1;
            while (second_end < text.size() && is_digit(text[second_end])) ++second_end;
            int width = 0;
            int height = 0;
            const auto w = std::from_chars(text.data() + i, text.data() + run_end, width);
            const auto h = std::from_chars(text.data() + run_end + 1, text.data() + second_end, height);
            // Digits too long for an int are no size at all.
            if (w.ec != std::errc{} || h.ec != std::errc{}) return std::nullopt;
            return FrameSize{width, height};
        }
        // A number without "x" and a digit behind it is skipped whole: in "12 34x56" the 12 is
        // passed over and 34x56 is found.
        i = run_end;
    }
    return std::nullopt;
}

// Picks the phone in order: the given focus, then focused_serial_ when none was given, then the
// first device both online and selected. A focus given as an empty string bypasses focused_serial_
// and goes straight to the device list. A call during a running recording returns true and leaves
// its phone and gestures alone.
core::awaitable<bool> InputRelay::start_record(std::optional<std::string> focus) {
    if (macros_.is_recording()) co_return true;
    if (!focus) focus = focused_serial_;
    std::optional<std::string> serial;
    if (focus && !focus->empty()) {
        serial = focus;
    } else {
        for (const auto& record : adb_->devices()) {
            if (record.status == devices::DeviceStatus::ONLINE && record.selected) {
                serial = record.serial();
                break;
            }
        }
    }
    if (!serial) {
        logs().warn("Nessun dispositivo in focus per la registrazione");
        co_return false;
    }
    macros_.begin(*serial);
    logs().info(fmt::format("Registrazione macro avviata su {}", *serial), *serial);
    co_return true;
}

// Ends the recording whatever comes of it; with no completed gesture nothing is stored and the
// result is absent.
core::awaitable<std::optional<std::string>> InputRelay::stop_record(std::string name) {
    if (!macros_.is_recording()) co_return std::nullopt;
    const std::string serial = macros_.recorded_serial();
    const auto gestures = macros_.end();
    MacroRecord record{serial, {}};
    // Gestures from any tile are stored in the recorded phone's own pixels.
    for (const auto& g : gestures) {
        // Each gesture carries its own frame size. With a native size of 1080x2400, a touch at
        // (270, 600) in a 540x1200 frame becomes (540, 1200). While the native size is unknown the
        // coordinates stay as they came.
        const auto [x, y] = _scale_coords(serial, g.x, g.y, g.width, g.height);
        record.taps.emplace_back(to_pixel(x), to_pixel(y));
    }
    if (record.taps.empty()) {
        logs().info("Registrazione fermata: nessun tocco valido trovato", serial);
        co_return std::nullopt;
    }
    // Counted here because the record is moved into the book on the next line.
    const std::size_t count = record.taps.size();
    // The returned name can differ from the one passed in, since an empty name is replaced by a
    // numbered one.
    std::string stored = macros_.store(std::move(name), std::move(record));
    logs().info(fmt::format("Macro salvata: {} (0 eventi, {} tap)", stored, count), serial);
    co_return stored;
}

void InputRelay::delete_macro(const std::string& name) {
    if (macros_.erase(name)) logs().info(fmt::format("Macro eliminata: {}", name));
}

// Returns true only once every tap has been sent. It needs a live control channel, as there is no
// adb fallback here.
core::awaitable<bool> InputRelay::replay_macro(std::string name) {
    const MacroRecord* found = macros_.find(name);
    if (!found) {
        logs().warn(fmt::format("Replay macro: '{}' non trovata", name));
        co_return false;
    }
    if (found->taps.empty()) {
        logs().warn(fmt::format("Replay macro: '{}' non ha tap validi", name));
        co_return false;
    }
    // A copy: the macro may be deleted or replaced while this one plays.
    const MacroRecord macro = *found;
    const std::string& serial = macro.serial;

    auto channel = _control_for(serial);
    if (!channel) {
        logs().warn(fmt::format("Replay macro: nessun controllo attivo per {}", serial), serial);
        co_return false;
    }

    FrameSize frame = streams_->native_size(serial);
    // Without a size from the stream the phone itself is asked. No lock timeout is given, unlike
    // for the tap and swipe fallbacks, and output holding no size leaves the frame at 0x0.
    if (frame.width <= 0) {
        std::string command = "wm size";
        std::string priority = devices::LOCK_SHELL;
        const ShellResult result = co_await adb_->shell(serial, std::move(command), 30.0, std::nullopt,
                                                        std::move(priority));
        frame = parse_wm_size(result.out).value_or(FrameSize{});
    }
    logs().info(fmt::format("Replay {} tap su {} (nativo {}x{})", macro.taps.size(), serial, frame.width,
                            frame.height),
                serial);

    const auto pause_length =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(REPLAY_PAUSE_S));
    // The conversion sits inside the loop so that each tap uses the video size at its own moment,
    // which may change during the pauses.
    for (std::size_t i = 0; i < macro.taps.size(); ++i) {
        // The taps are in physical pixels; the server takes them only in the
        // size of its current video.
        const FramePoint p = _to_video_frame(
            serial, {static_cast<double>(macro.taps[i].first), static_cast<double>(macro.taps[i].second),
                     frame.width, frame.height});
        try {
            // Down and up go to the same point, so a recorded drag replays as a tap where it
            // began.
            co_await channel->touch(ACTION_DOWN, p.x, p.y, p.width, p.height);
            co_await channel->touch(ACTION_UP, p.x, p.y, p.width, p.height);
        } catch (const std::exception& e) {
            // Cancellation must reach the caller; other errors end the replay, leaving the
            // remaining taps unsent.
            if (is_cancellation(e)) throw;
            logs().error(fmt::format("Errore tap: {}", e.what()), serial);
            co_return false;
        }
        // Pauses fall only between taps: three taps make two pauses.
        if (i + 1 < macro.taps.size()) co_await pause(pause_length);
    }
    logs().info(fmt::format("Replay macro '{}' completato", name), serial);
    co_return true;
}

}  // namespace tessaro::input
