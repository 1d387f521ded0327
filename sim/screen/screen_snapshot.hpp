// What a simulated screen shows at one moment, copied from the phone on the
// io thread so that rendering can run on the encoder threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessaro::sim {

class Phone;

struct MarkerView {
    int x, y;  // physical display coordinates
};

struct ScreenSnapshot {
    std::string serial;
    std::string model;
    bool awake = true;
    bool locked = false;
    bool pin_pad = false;     // the lock screen was swiped up: the PIN pad shows
    int pin_digits = 0;       // digits typed on the PIN pad
    int display_width = 0;    // the display size now (override, rotation)
    int display_height = 0;
    std::vector<MarkerView> markers;
    std::uint64_t frame_number = 0;
    std::string clock;        // wall clock "HH:MM:SS.mmm" (UTC)
    std::string typed_tail;   // the end of the text typed on the phone
};

// How much of the typed text the screen shows.
inline constexpr std::size_t TYPED_TAIL_LENGTH = 16;

// Markers stay on screen at least this long after the touch landed.
inline constexpr std::int64_t MARKER_VISIBLE_NS = 3'500'000'000;

ScreenSnapshot snapshot_screen(const Phone& phone, std::int64_t now_monotonic_ns, std::uint64_t frame_number);

}  // namespace tessaro::sim
