// What a stream session tells the scrcpy server and how it paces itself:
// the video parameters and bit rate, the server's command line, the session
// id, the reconnection back-off and the phone's screen size from "wm size".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tessaro::config {
struct StreamSettings;
}

namespace tessaro::streaming {

inline constexpr const char* SCRCPY_VERSION = "4.1";
inline constexpr int BASE_PORT = 27183;
inline constexpr int PORT_RANGE = 1000;  // ports BASE_PORT … BASE_PORT + 999
inline constexpr const char* REMOTE_SERVER_PATH = "/data/local/tmp/scrcpy-server.jar";
inline constexpr const char* SOFTWARE_ENCODER = "OMX.google.h264.encoder";
inline constexpr std::int64_t HARDWARE_BIT_RATE_CAP = 8'000'000;
inline constexpr std::int64_t SOFTWARE_BIT_RATE_CAP = 1'000'000;
// Consecutive failed attempts that end a session.
inline constexpr int MAX_CONSECUTIVE_FAILURES = 5;

// A phone's own video parameters; absent (or 0) means the global setting.
struct StreamOverrides {
    std::optional<int> max_size;
    std::optional<int> max_fps;
    std::optional<int> bit_rate;
    bool operator==(const StreamOverrides&) const = default;
};

// What one connection attempt asks the server for.
struct VideoParams {
    int max_size = 0;
    int max_fps = 0;
    std::int64_t bit_rate = 0;  // as sent
    bool software = false;      // the software encoder is named on the command line
};

// The overrides over the settings, and the bit rate scaled with the picture
// area and the frame rate: never above the encoder path's cap, never below
// the (capped) base. `software` is the setting or an earlier hardware
// encoder failure of this phone.
VideoParams _adaptive_params(const config::StreamSettings& settings, const StreamOverrides& overrides, bool software);

// The whole server command, tokens separated by single spaces. The server
// switches the screen on as it starts unless told otherwise, so a phone whose
// screen the user switched off (`keep_screen_off`) gets "power_on=false".
std::string build_server_command(const VideoParams& params, std::string_view scid, bool keep_screen_off = false);

// `value` (0 … 2^31 − 1) as exactly 8 lowercase hexadecimal digits.
std::string format_scid(std::uint32_t value);

// The pause before the next attempt, before the random factor: 2 s after an
// attempt that delivered video, growing by half per consecutive failure, at
// most 60 s.
double reconnect_delay_s(int failures);
// The random factor of the pause lies in [JITTER_MIN, JITTER_MAX].
inline constexpr double JITTER_MIN = 0.8;
inline constexpr double JITTER_MAX = 1.2;
double jittered_delay_s(int failures, double factor);

// The physical size from the output of "wm size": the first line with an
// "x" whose text after its last ":" reads "W x H"; absent when that line
// does not parse.
std::optional<std::pair<int, int>> parse_wm_size(std::string_view output);

}  // namespace tessaro::streaming
