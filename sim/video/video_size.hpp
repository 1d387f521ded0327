// The picture size the scrcpy server encodes for a display and a max_size.
#pragma once

#include <utility>

namespace tessaro::sim {

// Like the real server: the longer side is limited to max_size (0 = no limit,
// the limit itself rounded down to a multiple of 8), keeping the aspect ratio,
// then the longer side is rounded down and the shorter to the nearest multiple
// of 8 (1080x2400 at 600 gives 272x600).
std::pair<int, int> video_size(int display_width, int display_height, int max_size);

}  // namespace tessaro::sim
