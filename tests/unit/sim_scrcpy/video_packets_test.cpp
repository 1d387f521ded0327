// The framed video socket (raw_stream=false) byte by byte.
#include "scrcpy/video_packets.hpp"

#include <gtest/gtest.h>
#include "wire_text.hpp"

namespace tessaro::sim {
namespace {

using test::bytes;

TEST(VideoPackets, StreamHeader) {
    const std::string header = video_stream_header("SM_G973F", 272, 600);
    ASSERT_EQ(header.size(), 1u + 64u + 12u);
    EXPECT_EQ(header[0], '\0');                                   // dummy byte
    EXPECT_EQ(header.substr(1, 9), std::string("SM_G973F\0", 9)); // name, NUL padded
    EXPECT_EQ(header.substr(65), bytes({0x68, 0x32, 0x36, 0x34,   // "h264"
                                        0x00, 0x00, 0x01, 0x10,   // width 272
                                        0x00, 0x00, 0x02, 0x58}));// height 600
    // A name too long for the field keeps its terminating NUL.
    EXPECT_EQ(video_stream_header(std::string(100, 'x'), 8, 8)[64], '\0');
}

TEST(VideoPackets, ConfigTravelsInItsOwnPacketBeforeTheKeyFrame) {
    const std::string sps = bytes({0, 0, 0, 1, 0x67, 0x42}), pps = bytes({0, 0, 0, 1, 0x68, 0xce});
    const std::string idr = bytes({0, 0, 0, 1, 0x65, 0x88, 0x84});
    const std::string aud = bytes({0, 0, 0, 1, 0x09, 0x10}), sei = bytes({0, 0, 0, 1, 0x06, 0x05, 0x00, 0x80});
    struct Case {
        const char* name;
        std::string au;
        bool key;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"keyframe with parameter sets", sps + pps + idr, true,
         bytes({0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12}) + sps + pps +          // config packet, pts 0
             bytes({0x40, 0, 0, 0, 0, 0, 0x03, 0xe8, 0, 0, 0, 7}) + idr},       // key frame, pts 1000 us
        // The parameter sets leave the access unit; the AUD and SEI stay with the picture.
        {"keyframe behind an AUD, with an SEI", aud + sps + pps + sei + idr, true,
         bytes({0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12}) + sps + pps +
             bytes({0x40, 0, 0, 0, 0, 0, 0x03, 0xe8, 0, 0, 0, 21}) + aud + sei + idr},
        {"delta frame", bytes({0, 0, 0, 1, 0x41, 0x9a}), false,
         bytes({0x00, 0, 0, 0, 0, 0, 0x03, 0xe8, 0, 0, 0, 6}) + bytes({0, 0, 0, 1, 0x41, 0x9a})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(video_packets(c.au, c.key, 1000), c.want);
    }
}

}  // namespace
}  // namespace tessaro::sim
