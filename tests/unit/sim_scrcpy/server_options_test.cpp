// The server command line the service sends, and the ones the real server refuses.
#include "scrcpy/server_options.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>
#include "wire_text.hpp"

namespace tessaro::sim {
namespace {

using test::words;

// The first word is the version and the rest are key=value pairs in no required grouping. The test
// below also extends this line with one more option.
const std::string SERVICE_LINE =
    "4.1 tunnel_forward=true audio=false control=true cleanup=false clipboard_autosync=false show_touches=true "
    "stay_awake=true power_off_on_close=false raw_stream=true max_size=600 max_fps=5 video_bit_rate=390625 "
    "scid=1a2b3c4d";

TEST(ServerOptions, TheServiceCommandLine) {
    const auto r = parse_server_options(words(SERVICE_LINE));
    // The options are dereferenced next, so a refusal must end the test here; the parser's message
    // is printed with the failure.
    ASSERT_TRUE(r.options) << r.error;
    const ServerOptions& o = *r.options;
    EXPECT_EQ(o.socket_name(), "scrcpy_1a2b3c4d");
    EXPECT_TRUE(o.tunnel_forward);
    EXPECT_FALSE(o.audio);
    EXPECT_TRUE(o.control);
    EXPECT_TRUE(o.raw_stream);
    EXPECT_TRUE(o.show_touches);
    EXPECT_TRUE(o.stay_awake);
    EXPECT_FALSE(o.cleanup);
    EXPECT_FALSE(o.power_off_on_close);
    EXPECT_EQ(o.max_size, 600);
    EXPECT_EQ(o.max_fps, 5);
    EXPECT_EQ(o.video_bit_rate, 390625);
    // The line names no encoder, and that must not count as a software one.
    EXPECT_FALSE(o.software_encoder());

    // The leading space matters: without it the new option would run into the scid value and
    // words() would return them as one word.
    const auto sw = parse_server_options(words(SERVICE_LINE + " video_encoder=OMX.google.h264.encoder"));
    ASSERT_TRUE(sw.options) << sw.error;
    EXPECT_TRUE(sw.options->software_encoder());
}

TEST(ServerOptions, ValuesAreNormalisedLikeTheRealServer) {
    struct Case {
        const char* extra;
        std::string socket;
        int max_size;
        int max_fps;
    };
    // An option left out of a line is expected to read 0, as max_fps is in the first two cases and
    // max_size in the third. For 605, 75 whole eights fit, which gives 600.
    const std::vector<Case> cases = {
        {"scid=00000001 max_size=605", "scrcpy_00000001", 600, 0},  // max_size keeps a multiple of 8
        {"scid=7BCDEF12 max_size=0", "scrcpy_7bcdef12", 0, 0},      // hex digits in either case
        {"scid=7 max_fps=29.97", "scrcpy_00000007", 0, 30},         // zero-padded; a decimal rate
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra);
        // tunnel_forward and audio are spelled out because a line lacking either is refused, as
        // the next test shows.
        const auto r = parse_server_options(words(std::string("4.1 tunnel_forward=true audio=false ") + c.extra));
        ASSERT_TRUE(r.options) << r.error;
        EXPECT_EQ(r.options->socket_name(), c.socket);
        EXPECT_EQ(r.options->max_size, c.max_size);
        EXPECT_EQ(r.options->max_fps, c.max_fps);
    }
}

TEST(ServerOptions, RefusesWhatTheServerCannotRun) {
    struct Case {
        std::string line;
        std::string error_part;
    };
    // The previous test parses this same prefix successfully, so in the cases built on it the
    // appended option alone causes the refusal.
    const std::string base = "4.1 tunnel_forward=true audio=false";
    // Hex 80000000 is 2147483648, one more than a signed 32-bit integer holds, while 7BCDEF12
    // above still fits. The empty line yields no words at all, so the version in the message is
    // empty too. The last two cases each drop one of the required options.
    const std::vector<Case> cases = {
        {"3.3 tunnel_forward=true audio=false", "does not match the client (3.3)"},
        {"", "does not match the client ()"},
        {base + " send_frame_meta=false", "Unknown server option: send_frame_meta"},
        {base + " max_size", "Invalid key=value pair"},
        {base + " max_size=six", "six"},
        {base + " max_fps=-1", "-1"},
        {base + " video_bit_rate=1e6", "1e6"},
        {base + " control=yes", "Invalid boolean value"},
        {base + " scid=xyz", "xyz"},
        {base + " scid=80000000", "80000000"},  // beyond a Java int
        {base + " video_encoder=OMX.fake.encoder", "Video encoder 'OMX.fake.encoder' for h264 not found"},
        {"4.1 audio=false", "tunnel_forward"},
        {"4.1 tunnel_forward=true", "audio"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto r = parse_server_options(words(c.line));
        EXPECT_FALSE(r.options);
        // Looks for a fragment, so the wording around it may change, but the message must still
        // name the offending option, value or version.
        EXPECT_NE(r.error.find(c.error_part), std::string::npos) << r.error;
    }
}

}  // namespace
}  // namespace tessaro::sim
