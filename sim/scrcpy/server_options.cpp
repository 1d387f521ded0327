// Option parsing and validation of the simulated scrcpy server. Unknown keys
// and malformed values are refused so that a wrong service command line fails
// loudly instead of being half understood.
#include "scrcpy/server_options.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <map>

namespace tessaro::sim {

namespace {

// Only these two exact lower-case spellings count, so "1", "True" or an empty value gives nullopt,
// which bool_option turns into an error text.
std::optional<bool> parse_bool(const std::string& v) {
    if (v == "true") return true;
    if (v == "false") return false;
    return std::nullopt;
}

// The whole string has to be a number: from_chars stops at the first foreign character, and the
// ptr != end test then rejects "12a" although 12 was read. Leading spaces, a plus sign and a "0x"
// prefix fail too, and a value too large for long long sets ec. A minus sign does parse, so
// callers check for negatives themselves.
std::optional<long long> parse_int(const std::string& v, int base = 10) {
    long long out = 0;
    const char* end = v.data() + v.size();
    auto [ptr, ec] = std::from_chars(v.data(), end, out, base);
    if (v.empty() || ec != std::errc() || ptr != end) return std::nullopt;
    return out;
}

using Setter = std::function<std::string(ServerOptions&, const std::string&)>;

// The member pointer lets one lambda body serve every boolean field. As with each Setter, an empty
// return means the value was stored; other text is the error that parse_server_options hands back.
Setter bool_option(bool ServerOptions::*field) {
    return [field](ServerOptions& o, const std::string& v) -> std::string {
        auto b = parse_bool(v);
        if (!b) return fmt::format("Invalid boolean value: \"{}\"", v);
        o.*field = *b;
        return {};
    };
}

// The range test runs on the long long before the cast, so max itself must fit in an int or the
// cast could change the value.
Setter int_option(int ServerOptions::*field, long long max) {
    return [field, max](ServerOptions& o, const std::string& v) -> std::string {
        auto n = parse_int(v);
        if (!n || *n < 0 || *n > max) return fmt::format("For input string: \"{}\"", v);
        o.*field = static_cast<int>(*n);
        return {};
    };
}

// Built on the first call and shared afterwards. Returning a reference matters: the caller
// compares find() from one call with end() from another, which is valid only on the same map.
const std::map<std::string, Setter>& setters() {
    static const std::map<std::string, Setter> table = {
        {"tunnel_forward", bool_option(&ServerOptions::tunnel_forward)},
        {"audio", bool_option(&ServerOptions::audio)},
        {"control", bool_option(&ServerOptions::control)},
        {"cleanup", bool_option(&ServerOptions::cleanup)},
        {"clipboard_autosync", bool_option(&ServerOptions::clipboard_autosync)},
        {"show_touches", bool_option(&ServerOptions::show_touches)},
        {"stay_awake", bool_option(&ServerOptions::stay_awake)},
        {"power_off_on_close", bool_option(&ServerOptions::power_off_on_close)},
        {"power_on", bool_option(&ServerOptions::power_on)},
        {"raw_stream", bool_option(&ServerOptions::raw_stream)},
        {"max_size", [](ServerOptions& o, const std::string& v) -> std::string {
             auto n = parse_int(v);
             if (!n || *n < 0 || *n > 65535) return fmt::format("For input string: \"{}\"", v);
             // Clearing the low three bits rounds down: 1023 becomes 1016, and 1 to 7 become 0,
             // the same as the default.
             o.max_size = static_cast<int>(*n) & ~7;  // the server keeps multiples of 8
             return {};
         }},
        {"max_fps", [](ServerOptions& o, const std::string& v) -> std::string {
             // The server takes a decimal rate ("29.97"); pictures are paced on whole frames.
             double fps = 0;
             const char* end = v.data() + v.size();
             auto [ptr, ec] = std::from_chars(v.data(), end, fps);
             // Written as !(fps >= 0) so that NaN, which from_chars can read from "nan", is
             // refused as well; infinity fails the upper bound.
             if (v.empty() || ec != std::errc() || ptr != end || !(fps >= 0) || fps > 1000)
                 return fmt::format("For input string: \"{}\"", v);
             // Rounding up turns 29.97 into 30 and keeps 0.5 at 1; cutting it to 0 would mean no
             // rate limit.
             o.max_fps = static_cast<int>(std::ceil(fps));
             return {};
         }},
        {"video_bit_rate", int_option(&ServerOptions::video_bit_rate, 2'000'000'000)},
        {"video_encoder", [](ServerOptions& o, const std::string& v) -> std::string {
             // Any text is stored here; the name is looked up only after all options have been
             // read.
             o.video_encoder = v;
             return {};
         }},
        {"scid", [](ServerOptions& o, const std::string& v) -> std::string {
             auto n = parse_int(v, 16);
             if (!n || *n < 0 || *n > 0x7fffffff) return fmt::format("For input string: \"{}\" under radix 16", v);
             // Zero padding and lower case give equal numbers one socket name: "1A2b" becomes
             // "00001a2b". A scid of 0 becomes eight zeros, not an empty string, so it still gets
             // a suffixed socket.
             o.scid = fmt::format("{:08x}", *n);
             return {};
         }},
    };
    return table;
}

}  // namespace

const std::vector<std::string>& simulated_h264_encoders() {
    static const std::vector<std::string> encoders = {"c2.qti.avc.encoder", "OMX.qcom.video.encoder.avc",
                                                      "c2.android.avc.encoder", SOFTWARE_H264_ENCODER};
    return encoders;
}

// The result holds either options or an error, so a caller can test options alone. Parsing stops
// at the first bad argument.
ServerOptionsResult parse_server_options(const std::vector<std::string>& args) {
    ServerOptionsResult result;
    const std::string version = args.empty() ? "" : args[0];
    if (version != SCRCPY_SERVER_VERSION) {
        result.error =
            fmt::format("The server version ({}) does not match the client ({})", SCRCPY_SERVER_VERSION, version);
        return result;
    }
    ServerOptions options;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Only the first '=' separates, so "a=b=c" has the key "a" and the value "b=c".
        const auto eq = arg.find('=');
        if (eq == std::string::npos) {
            result.error = fmt::format("Invalid key=value pair: \"{}\"", arg);
            return result;
        }
        const std::string key = arg.substr(0, eq), value = arg.substr(eq + 1);
        const auto it = setters().find(key);
        if (it == setters().end()) {
            result.error = fmt::format("Unknown server option: {}", key);
            return result;
        }
        // Setters write to the local options, so values stored before a failure never reach the
        // result. When a key is repeated, the last value wins.
        if (auto error = it->second(options, value); !error.empty()) {
            result.error = error;
            return result;
        }
    }
    // What the simulated phone can do: the forward tunnel, video and control only.
    if (!options.tunnel_forward) {
        // The defaults fail these checks: a command line has to pass both tunnel_forward=true and
        // audio=false. Checking after the loop makes the order of the arguments irrelevant.
        result.error = "tunnel_forward=false (reverse tunnel) is not supported by this phone";
    } else if (options.audio) {
        result.error = "audio=true is not supported by this phone (pass audio=false)";
    } else if (!options.video_encoder.empty()) {
        const auto& known = simulated_h264_encoders();
        if (std::find(known.begin(), known.end(), options.video_encoder) == known.end()) {
            result.error = fmt::format("Video encoder '{}' for h264 not found", options.video_encoder);
        }
    }
    if (result.error.empty()) result.options = options;
    return result;
}

}  // namespace tessaro::sim
