// Scaling and rounding of the encoded picture size.
#include "video/video_size.hpp"

#include <algorithm>

namespace tessaro::sim {

std::pair<int, int> video_size(int display_width, int display_height, int max_size) {
    const bool portrait = display_height > display_width;
    long long major = portrait ? display_height : display_width;
    long long minor = portrait ? display_width : display_height;
    const long long limit = max_size > 0 ? (max_size & ~7) : 0;
    if (limit > 0 && major > limit) {
        minor = minor * limit / major;
        major = limit;
    }
    if (major % 8 != 0 || minor % 8 != 0) {
        major &= ~7LL;
        minor = std::min((minor + 4) & ~7LL, major);
    }
    major = std::max(major, 8LL);
    minor = std::max(minor, 8LL);
    const int w = static_cast<int>(portrait ? minor : major);
    const int h = static_cast<int>(portrait ? major : minor);
    return {w, h};
}

}  // namespace tessaro::sim
