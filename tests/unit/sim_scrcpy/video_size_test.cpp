// The encoded picture size for the screen sizes of the farm.
#include "video/video_size.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tessaro::sim {
namespace {

TEST(VideoSize, ScalesTheLongerSideAndRoundsToMultiplesOfEight) {
    struct Case {
        int w, h, max_size, want_w, want_h;
    };
    const std::vector<Case> cases = {
        {1080, 2400, 600, 272, 600},   // 270 rounds to the nearest multiple of 8
        {720, 1600, 600, 272, 600},
        {1440, 3200, 600, 272, 600},
        {2400, 1080, 600, 600, 272},   // landscape: the width is the longer side
        {1080, 2400, 1024, 464, 1024}, // 460.8 -> 460 -> 464
        {1080, 2400, 0, 1080, 2400},   // no limit
        {1080, 2340, 0, 1080, 2336},   // the longer side rounds down
        {720, 1600, 2000, 720, 1600},  // never scaled up
        {1080, 2400, 605, 272, 600},   // the limit itself is a multiple of 8
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " max " << c.max_size);
        EXPECT_EQ(video_size(c.w, c.h, c.max_size), std::make_pair(c.want_w, c.want_h));
    }
}

}  // namespace
}  // namespace tessaro::sim
