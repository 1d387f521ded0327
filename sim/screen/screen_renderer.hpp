// Draws a screen snapshot into a picture of any size: dark background, the
// serial in large text with the clock and frame counter in the top quarter,
// a ring where each recent touch landed, the lock screen, black when asleep.
#pragma once

#include "screen/picture.hpp"
#include "screen/screen_snapshot.hpp"

namespace tessaro::sim {

inline constexpr Rgb SCREEN_BACKGROUND{14, 18, 30};
inline constexpr Rgb HEADER_BACKGROUND{28, 36, 62};
inline constexpr Rgb LOCK_BACKGROUND{40, 16, 52};
inline constexpr Rgb MARKER_COLOR{255, 214, 0};

// Draws at width x height pixels; positions from the snapshot's display size
// are scaled to it.
Picture render_screen(const ScreenSnapshot& shot, int width, int height);

}  // namespace tessaro::sim
