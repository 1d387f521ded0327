// The SPS parser on units from real encoder streams (with and without frame
// cropping, baseline and high profile) and on damaged input.
#include "streaming/sps_parser.hpp"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "annexb.hpp"
#include "streaming/access_unit_splitter.hpp"

namespace tessaro::streaming {
namespace {

using testing::hex_bytes;

std::string fixture(const char* name) {
    std::ifstream in(std::string(TESSARO_SOURCE_DIR "/tests/fixtures/h264/") + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The first SPS unit of an Annex-B file, start code included.
std::string first_sps(const std::string& stream) {
    for (std::ptrdiff_t at = _find_start_code(stream, 0); at != START_CODE_NOT_FOUND;) {
        const std::ptrdiff_t next = _find_start_code(stream, static_cast<std::size_t>(at) + 3);
        const std::string unit =
            stream.substr(static_cast<std::size_t>(at), next == START_CODE_NOT_FOUND ? std::string::npos : next - at);
        if (nal_type(unit) == NAL_SPS) return unit;
        at = next;
    }
    return {};
}

TEST(SpsParser, ReadsSizeAndCodecFromRealStreams) {
    const struct {
        const char* file;
        int width;
        int height;
        const char* codec;
    } cases[] = {
        // ffmpeg -f lavfi -i testsrc=size=320x640:rate=5 -t 1 -c:v libx264 -profile:v baseline ...
        {"baseline_320x640.h264", 320, 640, "avc1.42C016"},
        // the same at 270x600 with -profile:v high: cropped from 272x608,
        // chroma syntax present, emulation-prevention bytes inside the SPS
        {"high_270x600.h264", 270, 600, "avc1.640015"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string sps = first_sps(fixture(c.file));
        ASSERT_FALSE(sps.empty());
        const auto info = parse_sps(sps);
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->width, c.width);
        EXPECT_EQ(info->height, c.height);
        EXPECT_EQ(codec_string(*info), c.codec);
        // Without its start code the unit parses the same.
        const auto bare = parse_sps(sps.substr(sps[2] == 1 ? 3 : 4));
        ASSERT_TRUE(bare.has_value());
        EXPECT_EQ(bare->width, c.width);
    }
}

TEST(SpsParser, CropsInChromaUnits) {
    // Baseline, one macroblock (16x16), crop right 1 unit: 2 luma columns.
    const auto info = parse_sps(hex_bytes("00 00 01 67 42 00 1E DA 7E B4"));
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->width, 14);
    EXPECT_EQ(info->height, 16);
    EXPECT_EQ(codec_string(*info), "avc1.42001E");
}

TEST(SpsParser, RefusesWhatIsNotAWholeSps) {
    const std::string real = first_sps(fixture("high_270x600.h264"));
    ASSERT_FALSE(real.empty());
    const struct {
        const char* name;
        std::string unit;
    } cases[] = {
        {"empty", ""},
        {"start code only", hex_bytes("00 00 00 01")},
        {"a PPS", hex_bytes("00 00 00 01 68 CB 83 CB 20")},
        {"header and profile only", hex_bytes("00 00 00 01 67 64 00")},
        {"cut before the picture size", real.substr(0, 9)},
        {"exp-Golomb code without end", hex_bytes("00 00 01 67 42 C0 1E 00 00 03 00 00 03 00")},
        {"cropping larger than the picture",
         // baseline, 16x16 (1x1 macroblocks), crop right 8 units = 16 pixels
         hex_bytes("00 00 01 67 42 00 1E DA 7E 27 40")},
    };
    for (const auto& c : cases) EXPECT_FALSE(parse_sps(c.unit).has_value()) << c.name;
}

}  // namespace
}  // namespace tessaro::streaming
