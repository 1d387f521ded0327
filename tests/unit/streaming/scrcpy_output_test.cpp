/*
 * Checks how single lines of server output are sorted: the device line means ready, an error
 * marker means an error, and an encoder failure is an error line that also names capture or
 * encoding.
 */
#include "streaming/scrcpy_output.hpp"

#include <gtest/gtest.h>

namespace tessaro::streaming {
namespace {

// A line may set no flag at all, as "device offline" does, so callers cannot take "not an error"
// to mean ready.
TEST(ServerOutput, LinesAreReadinessErrorsOrEncoderFailures) {
    struct Case {
        const char* line;
        bool ready, error, encoder;
    } cases[] = {
        {"[server] INFO: Device: [Google] Google Pixel 7 (Android 14)", true, false, false},
        {"[server] INFO: Video encoder started", false, false, false},
        {"[server] ERROR: Could not open video stream", false, true, false},
        {"[server] FATAL: boom", false, true, false},
        {"java.lang.IllegalStateException: no display", false, true, false},
        {"error: device 'ZX1' not found", false, true, false},
        {"device offline", false, false, false},
        {"[server] ERROR: Capture/encoding error: android.media.MediaCodec$CodecException", false, true, true},
        // Naming the failure without an error marker is no failure.
        {"[server] WARN: Capture/encoding error was retried", false, false, false},
        {"[server] WARN: ERROR without colon", false, false, false},
    };
    for (const auto& c : cases) {
        const ServerLine kind = classify_server_line(c.line);
        EXPECT_EQ(kind.ready, c.ready) << c.line;
        EXPECT_EQ(kind.error, c.error) << c.line;
        EXPECT_EQ(kind.encoder_failure, c.encoder) << c.line;
    }
}

// This check is looser than classify_server_line: the same "ERROR without colon" line that is no
// error there still counts for the log here.
TEST(ServerOutput, ErrorWordsWithoutColonAreLoggedAsWarnings) {
    EXPECT_TRUE(is_logged_server_error("[server] WARN: ERROR without colon"));
    EXPECT_TRUE(is_logged_server_error("java.io.IOException: broken pipe"));
    EXPECT_FALSE(is_logged_server_error("[server] INFO: Device: x"));
}

}  // namespace
}  // namespace tessaro::streaming
