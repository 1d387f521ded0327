// The start-code search and the access-unit splitter on hand-written byte
// streams: the stream's edge cases, fed step by step, and the memory bounds.
#include "streaming/access_unit_splitter.hpp"

#include <gtest/gtest.h>

#include "annexb.hpp"

namespace tessaro::streaming {
namespace {

using testing::hex_bytes;
using testing::item_texts;
using testing::to_hex;

// The result is the index of the code's first zero, and a zero directly in front of 00 00 01
// belongs to the code. In 00 00 00 00 01 the 01 is at index 4, so the 4-byte code starts at 1 and
// the zero at 0 is left over.
TEST(FindStartCode, FindsThreeAndFourByteCodesAtTheirFirstZero) {
    const struct {
        const char* buffer;
        // The search sees nothing before this index: from 1, the buffer 00 00 01 has only 00 01
        // left and gives no match. An index past the end, such as 7, must give no match either.
        std::size_t from;
        std::ptrdiff_t expected;
    } cases[] = {
        {"00 00 01", 0, 0},
        {"00 00 00 01", 0, 0},
        {"00 00 00 00 01", 0, 1},           // the extra zero stays in front
        {"FF 00 00 00 00 00 01", 0, 3},
        {"AA 00 00 01", 0, 1},
        {"00 01 00 00 01", 0, 2},
        {"00 FF 00 00 01", 0, 2},
        {"FF 00 FF 00 00 01", 0, 3},
        {"01 00 00 00 01", 0, 1},
        {"00 00 01 00 00 01", 1, 3},
        {"00 00 01 00 00 00 01", 3, 3},
        {"00 00 01", 1, START_CODE_NOT_FOUND},
        {"00 00", 0, START_CODE_NOT_FOUND},
        {"00 00 00", 0, START_CODE_NOT_FOUND},  // a 4-byte code still waiting for its 01
        {"00 00 02 00 00 03", 0, START_CODE_NOT_FOUND},
        {"", 0, START_CODE_NOT_FOUND},
        {"00 00 01", 7, START_CODE_NOT_FOUND},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_find_start_code(hex_bytes(c.buffer), c.from), c.expected) << c.buffer << " from " << c.from;
    }
}

// One feed and the frame items it must complete.
struct Step {
    // Bytes as hex text. A chunk may end anywhere, even inside a start code.
    const char* chunk;
    // Each item as hex, led by its flag byte: 01 for a keyframe, 00 for a delta frame. An empty
    // list demands that the feed completes nothing.
    std::vector<std::string> items;
};

// The steps of a case go through one splitter in order, so later steps depend on what earlier ones
// left buffered, pending or cached. Parameter sets left at their default must still be empty in
// the cache at the end.
struct SplitCase {
    const char* name;
    std::vector<Step> steps;
    const char* sps = "";  // the codec cache afterwards
    const char* pps = "";
};

// Runs all steps against a single splitter and cache, then checks the cache once after the last
// step.
void run_case(const SplitCase& c, std::size_t bound = AccessUnitSplitter::DEFAULT_MAX_UNIT_BYTES) {
    SCOPED_TRACE(c.name);
    CodecCache codec;
    AccessUnitSplitter splitter(codec, bound);
    int step_no = 0;
    for (const Step& step : c.steps) {
        SCOPED_TRACE(::testing::Message() << "step " << step_no++);
        // A fresh vector for each step ties every item to the feed that must complete it; one that
        // came a step early or late would fail.
        std::vector<FrameItem> frames;
        splitter.feed(hex_bytes(step.chunk), frames);
        std::vector<std::string> expected;
        // Going through bytes and back gives both sides the same spelling, and a mismatch prints
        // as readable hex.
        for (const std::string& item : step.items) expected.push_back(to_hex(hex_bytes(item)));
        EXPECT_EQ(item_texts(frames), expected);
    }
    EXPECT_EQ(to_hex(codec._sps), to_hex(hex_bytes(c.sps)));
    EXPECT_EQ(to_hex(codec._pps), to_hex(hex_bytes(c.pps)));
    // The configuration is the SPS followed by the PPS, start codes included, and stays empty
    // until both have been cut. In the last case below the PPS is still waiting for a start code,
    // so only the SPS is cached.
    EXPECT_EQ(codec._h264_config, codec._sps.empty() || codec._pps.empty() ? "" : codec._sps + codec._pps);
}

// A unit is finished only when the next start code arrives, so many chunks end in an extra start
// code or a stub like 00 00 01 09 that pushes the last slice out. When an IDR lacks one of its
// parameter sets, the whole stored pair is inserted and its own set is kept: a new SPS 67 CC
// therefore appears twice, around the stored PPS 68 BB.
TEST(AccessUnitSplitter, CutsAccessUnitsAsTheStartCodesArrive) {
    const SplitCase cases[] = {
        {"leading byte dropped; the first item waits for the next slice's start code",
         {{"00", {}},
          {"00 00 00 01 67 AA", {}},
          {"00 00 00 01 68 BB", {}},
          {"00 00 01 65 CC", {}},
          {"00 00 00 01 41 DD", {"01 00 00 00 01 67 AA 00 00 00 01 68 BB 00 00 01 65 CC"}},
          {"00 00 00 01 41 EE", {"00 00 00 00 01 41 DD"}}},
         "00 00 00 01 67 AA",
         "00 00 00 01 68 BB"},
        {"an IDR with nothing pending gets the stored SPS and PPS",
         {{"00 00 00 01 67 AA 00 00 00 01 68 BB 00 00 00 01 65 01 00 00 00 01 41 02 00 00 00 01 65 03",
           {"01 00 00 00 01 67 AA 00 00 00 01 68 BB 00 00 00 01 65 01", "00 00 00 00 01 41 02"}},
          {"00 00 01 41 04",
           {"01 00 00 00 01 67 AA 00 00 00 01 68 BB 00 00 00 01 65 03"}}},
         "00 00 00 01 67 AA",
         "00 00 00 01 68 BB"},
        {"an IDR after an SEI gets the stored SPS and PPS in front of the SEI",
         {{"00 00 00 01 67 AA 00 00 00 01 68 BB 00 00 00 01 65 01 00 00 00 01 06 05 80 00 00 00 01 65 02 "
           "00 00 00 01 09 10",
           {"01 00 00 00 01 67 AA 00 00 00 01 68 BB 00 00 00 01 65 01",
            "01 00 00 00 01 67 AA 00 00 00 01 68 BB 00 00 00 01 06 05 80 00 00 00 01 65 02"}}},
         "00 00 00 01 67 AA",
         "00 00 00 01 68 BB"},
        {"an IDR after an AUD and an SEI gets them behind the AUD",
         {{"00 00 00 01 67 AA 00 00 00 01 68 BB 00 00 00 01 65 01 00 00 00 01 09 10 00 00 00 01 06 05 80 "
           "00 00 00 01 65 02 00 00 00 01 09 10",
           {"01 00 00 00 01 67 AA 00 00 00 01 68 BB 00 00 00 01 65 01",
            "01 00 00 00 01 09 10 00 00 00 01 67 AA 00 00 00 01 68 BB 00 00 00 01 06 05 80 00 00 00 01 65 02"}}},
         "00 00 00 01 67 AA",
         "00 00 00 01 68 BB"},
        {"an IDR that brings its own SPS and PPS after an AUD gets no second copy",
         {{"00 00 00 01 09 10 00 00 00 01 67 AA 00 00 00 01 68 BB 00 00 00 01 06 05 80 00 00 00 01 65 01 "
           "00 00 00 01 09 10 00 00 00 01 67 CC 00 00 00 01 68 DD 00 00 00 01 65 02 00 00 00 01 09 10",
           {"01 00 00 00 01 09 10 00 00 00 01 67 AA 00 00 00 01 68 BB 00 00 00 01 06 05 80 00 00 00 01 65 01",
            "01 00 00 00 01 09 10 00 00 00 01 67 CC 00 00 00 01 68 DD 00 00 00 01 65 02"}}},
         "00 00 00 01 67 CC",
         "00 00 00 01 68 DD"},
        {"an IDR with only a new SPS of its own still gets a PPS",
         {{"00 00 01 67 AA 00 00 01 68 BB 00 00 01 65 01 00 00 01 67 CC 00 00 01 65 02 00 00 01 09",
           {"01 00 00 01 67 AA 00 00 01 68 BB 00 00 01 65 01",
            "01 00 00 01 67 CC 00 00 01 68 BB 00 00 01 67 CC 00 00 01 65 02"}}},
         "00 00 01 67 CC",
         "00 00 01 68 BB"},
        {"an access unit delimiter travels with the next slice; a delta frame gets no config",
         {{"00 00 00 01 09 10 00 00 00 01 41 01 00 00 00 01 09 10 00 00 00 01 01 02 00 00 01 09",
           {"00 00 00 00 01 09 10 00 00 00 01 41 01", "00 00 00 00 01 09 10 00 00 00 01 01 02"}}}},
        {"each slice of a multi-slice picture leaves as its own item",
         {{"00 00 01 65 88 00 00 01 65 99 00 00 01 41 AA 00 00 01 41 BB 00 00 01 41",
           {"01 00 00 01 65 88", "01 00 00 01 65 99", "00 00 00 01 41 AA", "00 00 00 01 41 BB"}}}},
        {"a renewed SPS renews the configuration",
         {{"00 00 01 67 01 00 00 01 68 02 00 00 01 65 03 00 00 01 67 04 00 00 01 41 05 00 00 01 65 06 00 00 01 41",
           {"01 00 00 01 67 01 00 00 01 68 02 00 00 01 65 03", "00 00 00 01 67 04 00 00 01 41 05",
            "01 00 00 01 67 04 00 00 01 68 02 00 00 01 65 06"}}},
         "00 00 01 67 04",
         "00 00 01 68 02"},
        {"an extra zero before a start code stays with the preceding unit",
         {{"00 00 01 41 01 00 00 00 00 01 41 02 00 00 00 00 00 01 41 03 00 00 01 41",
           {"00 00 00 01 41 01 00", "00 00 00 00 01 41 02 00 00", "00 00 00 00 01 41 03"}}}},
        {"a start code with nothing after it is carried along",
         {{"00 00 01 00 00 01 00 00 00 01 41 01 00 00 01", {"00 00 00 01 00 00 01 00 00 00 01 41 01"}}}},
        {"a unit cut byte by byte",
         {{"AA", {}}, {"00", {}}, {"00", {}}, {"00", {}}, {"01", {}}, {"41", {}}, {"7F", {}}, {"00", {}},
          {"00", {}}, {"01", {"00 00 00 00 01 41 7F"}}}},
        {"a start code split across reads",
         {{"00 00 01 41 01 00", {}}, {"00", {}}, {"01 41", {"00 00 00 01 41 01"}}}},
        {"bytes without a start code are never delivered",
         {{"AA BB 00 00 02 00 00 00 CC", {}}, {"DD 00 FF 00 00 00 00", {}}}},
        {"a connection that closes before any slice",
         {{"00 00 00 01 67 AA 00 00 00 01 68 BB", {}}},
         "00 00 00 01 67 AA"},
    };
    for (const SplitCase& c : cases) run_case(c);
}

TEST(AccessUnitSplitter, BytesBeforeAStartCodeStayBufferedUntilItComes) {
    CodecCache codec;
    AccessUnitSplitter splitter(codec);
    std::vector<FrameItem> frames;
    // The three bytes of garbage and the two zeros are all held, 5 in total, as the zeros may be
    // the start of a code.
    splitter.feed(hex_bytes("AA BB CC 00 00"), frames);
    EXPECT_FALSE(splitter.synchronised());
    EXPECT_EQ(splitter.buffered(), 5u);
    // The 01 completes the code begun in the previous feed. AA BB CC are thrown away at that
    // moment, and the trailing start code cuts the slice.
    splitter.feed(hex_bytes("01 41 01 00 00 01 41"), frames);
    EXPECT_TRUE(splitter.synchronised());
    EXPECT_EQ(item_texts(frames), std::vector<std::string>{"00 00 00 01 41 01"});
    // Bytes skipped ahead of the first start code do not count as dropped here.
    EXPECT_EQ(splitter.dropped_bytes(), 0u);
}

TEST(AccessUnitSplitter, NormalLargeUnitsPassUnchanged) {
    // A 3 MiB keyframe slice, far above any phone's, in 64 KiB reads.
    CodecCache codec;
    // This test relies on the default bound, which must therefore stay above the 3 MiB slice plus
    // its 5 leading bytes.
    AccessUnitSplitter splitter(codec);
    std::string idr = hex_bytes("00 00 00 01 65");
    // The filler holds no zero byte, so no start code can turn up inside the slice.
    idr.append(3u << 20, '\x5A');
    const std::string stream = idr + hex_bytes("00 00 00 01 41 01 00 00 00 01");
    std::vector<FrameItem> frames;
    // The stream has 3145743 bytes, so 48 full reads end just before the IDR does. The 49th brings
    // the last 15 bytes and completes both items; substr shortens that read to what is left.
    for (std::size_t at = 0; at < stream.size(); at += 65536)
        splitter.feed(std::string_view(stream).substr(at, 65536), frames);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(*frames[0], std::string(1, FRAME_FLAG_KEYFRAME) + idr);
    EXPECT_EQ(splitter.dropped_bytes(), 0u);
}

TEST(AccessUnitSplitter, BoundsWhatABrokenStreamCanMakeItHold) {
    // Small enough that the 104-byte IDR below exceeds it while the 5-byte units fit easily.
    constexpr std::size_t bound = 64;
    const std::string big_payload(100, '\x5A');
    const std::string small = hex_bytes("00 00 01 41 01");

    {
        SCOPED_TRACE("garbage without a start code");
        CodecCache codec;
        AccessUnitSplitter splitter(codec, bound);
        std::vector<FrameItem> frames;
        for (int i = 0; i < 50; ++i) {
            // In all 2000 bytes go in, and the limit must hold after each feed, not just at the
            // end.
            splitter.feed(std::string(40, '\x11'), frames);
            EXPECT_LE(splitter.buffered(), bound);
        }
        // A start code split across the kept tail and the next read is still found.
        splitter.feed(hex_bytes("00 00"), frames);
        // The 01 joins the two zeros of the feed before, and the start code of small then cuts the
        // first slice. The slice in small itself stays buffered, so one item comes out.
        splitter.feed(hex_bytes("01 41 01") + small, frames);
        EXPECT_EQ(item_texts(frames), std::vector<std::string>{"00 00 00 01 41 01"});
        // Only a lower limit is checked, because how long a tail is kept is up to the splitter.
        EXPECT_GT(splitter.dropped_bytes(), 0u);
    }
    // Single bytes, reads that straddle the units, and the whole 123-byte stream in one feed must
    // all give the same items and the same dropped count.
    for (const std::size_t read_size : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
        SCOPED_TRACE(::testing::Message() << "oversized unit in reads of " << read_size);
        CodecCache codec;
        AccessUnitSplitter splitter(codec, bound);
        // SPS, an oversized IDR, then two small slices: the IDR is dropped
        // whole, the pending SPS goes with the next slice.
        const std::string stream = hex_bytes("00 00 01 67 AA") + hex_bytes("00 00 01 65") + big_payload + small +
                                   hex_bytes("00 00 01 41 02") + hex_bytes("00 00 01 41");
        std::vector<FrameItem> frames;
        for (std::size_t at = 0; at < stream.size(); at += read_size) {
            splitter.feed(std::string_view(stream).substr(at, read_size), frames);
            EXPECT_LE(splitter.buffered(), bound);
        }
        // Dropping the IDR does not clear what was pending: the SPS travels with the next slice,
        // and the item carries the delta flag because that slice is type 1.
        EXPECT_EQ(item_texts(frames),
                  (std::vector<std::string>{"00 00 00 01 67 AA 00 00 01 41 01", "00 00 00 01 41 02"}));
        // The unit is counted in full: 4 bytes of start code and header plus 100 of payload, even
        // where the excess was noticed partway through.
        EXPECT_EQ(splitter.dropped_bytes(), 104u);
        // The SPS was cut before the oversized unit, so it remains cached although its keyframe
        // was lost.
        EXPECT_EQ(to_hex(codec._sps), "00 00 01 67 AA");
    }
    {
        SCOPED_TRACE("non-slice units without end");
        CodecCache codec;
        AccessUnitSplitter splitter(codec, bound);
        std::vector<FrameItem> frames;
        for (int i = 0; i < 100; ++i) {
            // Each feed is one 8-byte unit of type 6, so eight of them already fill the bound and
            // the other 92 must not make the pending data grow past it.
            splitter.feed(hex_bytes("00 00 01 06 05 10 20 30"), frames);
            EXPECT_LE(splitter.pending(), bound);
        }
        splitter.feed(small + hex_bytes("00 00 01"), frames);
        ASSERT_EQ(frames.size(), 1u);
        // At most 1 flag byte, 64 pending bytes and the 5-byte slice, 70 in total.
        EXPECT_LE(frames[0]->size(), 1 + bound + small.size());
        // Whatever the splitter did with the surplus pending units, the slice must end the item
        // unchanged.
        EXPECT_EQ(frames[0]->substr(frames[0]->size() - small.size()), small);
    }
}

// The upper three bits of the header do not affect the type: 0x25 and 0x65 both give 5 under the
// mask 0x1F, as 0x67 gives 7.
TEST(NalType, ReadsTheLowFiveBitsAfterEitherStartCode) {
    EXPECT_EQ(nal_type(hex_bytes("00 00 00 01 67 42")), NAL_SPS);
    EXPECT_EQ(nal_type(hex_bytes("00 00 01 68")), NAL_PPS);
    EXPECT_EQ(nal_type(hex_bytes("00 00 01 25 88")), NAL_IDR_SLICE);
    // A start code with no header byte behind it yields 0 and must not read past the end.
    EXPECT_EQ(nal_type(hex_bytes("00 00 00 01")), 0);
}

}  // namespace
}  // namespace tessaro::streaming
