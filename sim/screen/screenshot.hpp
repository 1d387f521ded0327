// `screencap -p`: the phone's current screen at its full display size as a PNG.
#pragma once

#include <string>

namespace tessaro::sim {

class Phone;

// PNG bytes of what the phone shows now (black when asleep, the lock screen
// while locked, the serial, clock and recent touch markers otherwise).
std::string render_screen_png(const Phone& phone);

}  // namespace tessaro::sim
