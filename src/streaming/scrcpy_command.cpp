// The figures here are the server's contract: the exact token order and the
// bit-rate rule are what the dashboard's picture quality depends on.
#include "streaming/scrcpy_command.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "config/settings.hpp"

namespace tessaro::streaming {

namespace {

int pick(const std::optional<int>& override_value, int setting) {
    // An override of 0 counts as absent: with a setting of 480, an override of 0 gives 480 and one
    // of 720 gives 720.
    return override_value && *override_value != 0 ? *override_value : setting;
}

std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

std::optional<int> parse_int(std::string_view s) {
    s = trim(s);
    int value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // The whole trimmed text must be a number that fits an int: " 1080 " gives 1080, while
    // "1080px" and an empty text give nothing.
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return value;
}

}  // namespace

VideoParams _adaptive_params(const config::StreamSettings& settings, const StreamOverrides& overrides, bool software) {
    VideoParams p;
    p.max_fps = pick(overrides.max_fps, settings.max_fps);
    p.max_size = pick(overrides.max_size, settings.max_size);
    const std::int64_t base = pick(overrides.bit_rate, settings.bit_rate);
    const double side = p.max_size / 480.0;
    // The base rate is meant for 480 pixels at 2 fps, where the factor is 1. At 960 pixels and 4
    // fps it is 2 * 2 * 2 = 8, so a base of 50000 becomes 400000. Frame rates below 1 count as 1,
    // which keeps the factor from reaching zero that way.
    const double factor = side * side * (std::max(p.max_fps, 1) / 2.0);
    const auto raw = static_cast<std::int64_t>(std::trunc(static_cast<double>(base) * factor));
    p.software = software;
    const std::int64_t cap = software ? SOFTWARE_BIT_RATE_CAP : HARDWARE_BIT_RATE_CAP;
    // Small pictures do not fall below the base: 200000 at 240 pixels and 2 fps scales to 50000,
    // but 200000 is sent. The base is capped as well, so a base of 2000000 with the software
    // encoder gives 1000000.
    p.bit_rate = std::max(std::min(raw, cap), std::min(base, cap));
    return p;
}

std::string build_server_command(const VideoParams& params, std::string_view scid, bool keep_screen_off) {
    // Order matters: the CLASSPATH assignment must precede `app_process` for the shell to apply
    // it, and the server expects its version as the first argument after the class name. Nothing
    // is quoted, so a token must not contain spaces.
    std::vector<std::string> tokens = {
        fmt::format("CLASSPATH={}", REMOTE_SERVER_PATH),
        "app_process",
        "/",
        "com.genymobile.scrcpy.Server",
        SCRCPY_VERSION,
        "tunnel_forward=true",
        "audio=false",
        "control=true",
        "cleanup=false",
        "clipboard_autosync=false",
        "show_touches=true",
        "stay_awake=true",
        "power_off_on_close=false",
        "raw_stream=true",
        fmt::format("max_size={}", params.max_size),
        fmt::format("max_fps={}", params.max_fps),
        fmt::format("video_bit_rate={}", params.bit_rate),
    };
    // The same flag chose the bit-rate cap in `_adaptive_params`, so the named encoder and its cap
    // stay together.
    if (params.software) tokens.push_back(fmt::format("video_encoder={}", SOFTWARE_ENCODER));
    if (keep_screen_off) tokens.push_back("power_on=false");
    tokens.push_back(fmt::format("scid={}", scid));
    return fmt::format("{}", fmt::join(tokens, " "));
}

// The mask clears the top bit, so 0xffffffff gives "7fffffff"; 26 is padded to "0000001a".
std::string format_scid(std::uint32_t value) { return fmt::format("{:08x}", value & 0x7fffffffu); }

// 0, 1, 2 and 3 failures give 2, 3, 4.5 and 6.75 s; the 60 s limit takes hold from 9 failures on.
double reconnect_delay_s(int failures) { return std::min(2.0 * std::pow(1.5, failures), 60.0); }

double jittered_delay_s(int failures, double factor) {
    // The factor applies after the 60 s limit, so a pause can reach 72 s.
    return reconnect_delay_s(failures) * std::clamp(factor, JITTER_MIN, JITTER_MAX);
}

std::optional<std::pair<int, int>> parse_wm_size(std::string_view output) {
    output = trim(output);
    while (!output.empty()) {
        const auto eol = output.find('\n');
        const std::string_view line = output.substr(0, eol);
        // A last line without a newline empties `output`, which ends the loop after this pass.
        output = eol == std::string_view::npos ? std::string_view{} : output.substr(eol + 1);
        if (line.find('x') == std::string_view::npos) continue;
        const auto colon = line.rfind(':');
        // "Physical size: 1080x2400" leaves "1080x2400", which gives 1080 and 2400. A line without
        // a colon is taken whole.
        const std::string_view size = trim(colon == std::string_view::npos ? line : line.substr(colon + 1));
        const auto x = size.find('x');
        // An "x" found only before the colon, or a second one after it, passes the line over and
        // the search goes on, unlike a number that fails to parse.
        if (x == std::string_view::npos || size.find('x', x + 1) != std::string_view::npos) continue;
        const auto width = parse_int(size.substr(0, x));
        const auto height = parse_int(size.substr(x + 1));
        // The first matching line is the physical size; one that does not
        // parse ends the detection with the size unknown.
        if (!width || !height) return std::nullopt;
        return std::pair{*width, *height};
    }
    return std::nullopt;
}

}  // namespace tessaro::streaming
