// Copies the visible screen state out of a phone.
#include "screen/screen_snapshot.hpp"

#include "phone/phone.hpp"

#include <fmt/format.h>

#include <chrono>
#include <string_view>

namespace tessaro::sim {

namespace {

// Gathers what the screen shows into a value with its own strings and markers, so later changes to
// the phone don't reach it. Two clocks are involved: marker ages use the caller's
// now_monotonic_ns, which must come from the same clock as the markers' stamps, while the
// displayed clock is system time.
std::string utc_clock() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    // Time within the UTC day: 3'723'004 ms prints as 01:02:03.004.
    const long long day_ms = ms % 86'400'000;
    return fmt::format("{:02}:{:02}:{:02}.{:03}", day_ms / 3'600'000, day_ms / 60'000 % 60, day_ms / 1000 % 60,
                       day_ms % 1000);
}

}  // namespace

ScreenSnapshot snapshot_screen(const Phone& phone, std::int64_t now_monotonic_ns, std::uint64_t frame_number) {
    ScreenSnapshot shot;
    shot.serial = phone.profile.serial;
    shot.model = phone.profile.model;
    shot.awake = phone.awake();
    shot.locked = phone.showing_lockscreen();
    shot.pin_pad = phone.screen.swiped_up;
    shot.pin_digits = static_cast<int>(phone.screen.pin_entry.size());
    const auto [w, h] = phone.display_size();
    shot.display_width = w;
    shot.display_height = h;
    const std::int64_t keep = std::max(MARKER_VISIBLE_NS, Phone::TOUCH_MARKER_KEEP_NS);
    for (const auto& marker : phone.touch_markers) {
        if (now_monotonic_ns - marker.monotonic_ns <= keep) shot.markers.push_back({marker.x, marker.y});
    }
    const std::string& typed = phone.typed_text;
    std::string_view tail(typed);
    tail = tail.substr(tail.rfind('\n') == std::string_view::npos ? 0 : tail.rfind('\n') + 1);
    if (tail.size() > TYPED_TAIL_LENGTH) tail = tail.substr(tail.size() - TYPED_TAIL_LENGTH);
    // Never begin in the middle of a UTF-8 character.
    while (!tail.empty() && (static_cast<unsigned char>(tail.front()) & 0xC0) == 0x80) tail.remove_prefix(1);
    shot.typed_tail = std::string(tail);
    shot.frame_number = frame_number;
    shot.clock = utc_clock();
    return shot;
}

}  // namespace tessaro::sim
