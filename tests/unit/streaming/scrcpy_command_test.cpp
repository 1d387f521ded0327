/*
 * Tests the helpers that turn stream settings into a scrcpy server command, pace the reconnections
 * and read the phone's screen size. Settings and overrides go through _adaptive_params, and
 * build_server_command turns the result into text, ending in a scid of the form format_scid gives.
 * No phone is needed and the tests share no state, so a failing row points at a single rule.
 */
#include "streaming/scrcpy_command.hpp"

#include <gtest/gtest.h>

#include "config/settings.hpp"

namespace tessaro::streaming {
namespace {

// The arguments go size, frame rate, base bit rate, the same order as the table rows below.
config::StreamSettings stream_settings(int size, int fps, int bit_rate) {
    config::StreamSettings s;
    s.max_size = size;
    s.max_fps = fps;
    s.bit_rate = bit_rate;
    return s;
}

// The expected rates fit base * (size / 480)^2 * fps / 2, raised to at least the base, then capped
// at 8000000, or 1000000 for software. 600/5/100000 gives 1.5625 * 2.5 * 100000 = 390625;
// 720/15/500000 gives 8437500, which the cap cuts. 1920/60/20000000 reaches 9600000000 before the
// cap, more than 32 bits hold.
TEST(StreamBitRate, ScalesWithAreaAndFrameRateWithinTheEncoderCap) {
    struct Case {
        int size, fps, base;
        bool software;
        std::int64_t sent;
    } cases[] = {
        {600, 5, 100000, false, 390625},
        {720, 15, 500000, false, 8000000},
        {720, 15, 500000, true, 1000000},
        {240, 1, 50000, false, 50000},        // raw below the base: the base is sent
        {1920, 60, 20000000, false, 8000000},  // far above the cap: no overflow
        {1920, 60, 20000000, true, 1000000},   // the base itself is capped
        {480, 2, 300000, false, 300000},       // factor exactly 1
    };
    for (const auto& c : cases) {
        const auto p = _adaptive_params(stream_settings(c.size, c.fps, c.base), {}, c.software);
        EXPECT_EQ(p.bit_rate, c.sent) << c.size << "/" << c.fps << "/" << c.base << " software=" << c.software;
        EXPECT_EQ(p.max_size, c.size);
        EXPECT_EQ(p.max_fps, c.fps);
    }
}

// Fields are replaced one by one: with only the frame rate given as 10, size 600 and base 100000
// stay, and the rate is 100000 * 1.5625 * 5 = 781250.
TEST(StreamBitRate, OverridesReplaceSettingsAndZeroMeansTheSetting) {
    const auto settings = stream_settings(600, 5, 100000);
    struct Case {
        StreamOverrides overrides;
        int size, fps;
        std::int64_t sent;
    } cases[] = {
        {{720, 15, 500000}, 720, 15, 8000000},
        {{0, 0, 0}, 600, 5, 390625},
        {{std::nullopt, 10, std::nullopt}, 600, 10, 781250},
    };
    for (const auto& c : cases) {
        const auto p = _adaptive_params(settings, c.overrides, false);
        EXPECT_EQ(p.max_size, c.size);
        EXPECT_EQ(p.max_fps, c.fps);
        EXPECT_EQ(p.bit_rate, c.sent);
    }
}

// The whole text is compared, so a change of a default, an option or their order shows here.
TEST(ScrcpyCommand, DefaultSettingsGiveTheDocumentedLine) {
    const auto p = _adaptive_params(config::StreamSettings{}, {}, false);
    EXPECT_EQ(build_server_command(p, "1a2b3c4d"),
              "CLASSPATH=/data/local/tmp/scrcpy-server.jar app_process / com.genymobile.scrcpy.Server 4.1 "
              "tunnel_forward=true audio=false control=true cleanup=false clipboard_autosync=false "
              "show_touches=true stay_awake=true power_off_on_close=false raw_stream=true max_size=600 max_fps=5 "
              "video_bit_rate=390625 scid=1a2b3c4d");
}

TEST(ScrcpyCommand, SoftwarePathNamesTheEncoderBeforeTheScid) {
    const auto p = _adaptive_params(stream_settings(720, 15, 500000), {}, true);
    const std::string command = build_server_command(p, "0000000f");
    const std::string tail = "video_bit_rate=1000000 video_encoder=OMX.google.h264.encoder scid=0000000f";
    // A command shorter than the tail would make the unsigned subtraction below wrap and substr
    // throw.
    ASSERT_GE(command.size(), tail.size());
    EXPECT_EQ(command.substr(command.size() - tail.size()), tail);
}

TEST(ScrcpyCommand, AScreenSwitchedOffStaysOffWhenTheServerStarts) {
    const auto p = _adaptive_params(config::StreamSettings{}, {}, false);
    const std::string off = build_server_command(p, "1a2b3c4d", true);
    const std::string tail = "video_bit_rate=390625 power_on=false scid=1a2b3c4d";
    ASSERT_GE(off.size(), tail.size());
    EXPECT_EQ(off.substr(off.size() - tail.size()), tail);
    // Without the third argument the option is left out altogether, not sent as true.
    EXPECT_EQ(build_server_command(p, "1a2b3c4d").find("power_on"), std::string::npos);
}

// Short values are padded with zeros on the left: 0xabc becomes 00000abc.
TEST(ScrcpyCommand, ScidIsEightLowercaseHexDigits) {
    struct Case {
        std::uint32_t value;
        const char* text;
    } cases[] = {{0, "00000000"}, {0x1a2b3c4d, "1a2b3c4d"}, {0xabc, "00000abc"}, {0x7fffffff, "7fffffff"}};
    for (const auto& c : cases) EXPECT_EQ(format_scid(c.value), c.text);
}

// The delay is 2 * 1.5^failures seconds, cut at 60: 4 failures give 10.125, while 9 would give
// about 76.9 and so give 60.
TEST(StreamBackoff, GrowsByHalfPerFailureUpToOneMinute) {
    struct Case {
        int failures;
        double delay;
    } cases[] = {{0, 2.0}, {1, 3.0}, {2, 4.5}, {3, 6.75}, {4, 10.125}, {9, 60.0}, {30, 60.0}};
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(reconnect_delay_s(c.failures), c.delay) << c.failures;
}

// The factor applies after the one-minute cap, so 12 failures may wait up to 60 * 1.2 = 72
// seconds.
TEST(StreamBackoff, JitterStaysWithinTwentyPercent) {
    for (int failures : {0, 2, 4, 12}) {
        const double base = reconnect_delay_s(failures);
        EXPECT_DOUBLE_EQ(jittered_delay_s(failures, 0.8), base * 0.8);
        EXPECT_DOUBLE_EQ(jittered_delay_s(failures, 1.2), base * 1.2);
        // A factor from outside the range never stretches the pause beyond it.
        EXPECT_DOUBLE_EQ(jittered_delay_s(failures, 5.0), base * 1.2);
        EXPECT_DOUBLE_EQ(jittered_delay_s(failures, 0.0), base * 0.8);
    }
}

// Extra spaces and a trailing carriage return are accepted; text without two numbers gives
// nullopt, not a size of zero.
TEST(WmSize, FirstSizeLineIsThePhysicalSize) {
    struct Case {
        const char* output;
        std::optional<std::pair<int, int>> size;
    } cases[] = {
        {"Physical size: 1080x2400", std::pair{1080, 2400}},
        {"Physical size: 1080x2400\nOverride size: 720x1600", std::pair{1080, 2400}},
        {"  Physical size:  720 x 1280 \r\n", std::pair{720, 1280}},
        {"no size here", std::nullopt},
        {"Physical size: axb", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_wm_size(c.output), c.size) << c.output;
}

}  // namespace
}  // namespace tessaro::streaming
