// The settings update walk; see settings_update.hpp.
#include "config/settings_update.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_text.hpp"

namespace tessaro::config {

namespace {

using nlohmann::ordered_json;
using Int = std::int64_t;

// A number's fraction is dropped toward zero; text must hold a whole
// decimal number. Values beyond 64 bits saturate (the clamps follow).
std::optional<Int> whole_number(const ordered_json& v) {
  if (v.is_number_unsigned()) {
    // Tested first because is_number_integer() is also true for unsigned values. Read straight as
    // Int, a value above 2^63-1 would wrap to a negative and the clamps would pick the low bound
    // instead of the high one.
    const auto n = v.get<std::uint64_t>();
    return n > std::uint64_t(std::numeric_limits<Int>::max()) ? std::numeric_limits<Int>::max() : Int(n);
  }
  if (v.is_number_integer()) return v.get<Int>();
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    // NaN and infinity have no whole part, so they count as no number instead of saturating.
    if (!std::isfinite(d)) return std::nullopt;
    // Both limits lie just inside the 64-bit range (about 9.223e18), because casting a double
    // outside that range is undefined behaviour.
    if (d >= 9.2e18) return std::numeric_limits<Int>::max();
    if (d <= -9.2e18) return std::numeric_limits<Int>::min();
    return static_cast<Int>(d);
  }
  if (v.is_string()) {
    const std::string text = core::trim(v.get<std::string>());
    const char* first = text.data();
    const char* last = first + text.size();
    bool negative = false;
    // The sign is taken off by hand because from_chars into an unsigned type accepts none. Only
    // one is removed, so "+-5" still fails below, and a lone "-" leaves nothing to parse.
    if (first != last && (*first == '+' || *first == '-')) negative = *first++ == '-';
    if (first == last) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(first, last, n);
    // On overflow from_chars still moves end past all the digits, so twenty nines pass this check
    // and saturate below, while "12.5" and "12abc" stop short of last and are refused.
    if (end != last) return std::nullopt;
    if (ec == std::errc::result_out_of_range || n > std::uint64_t(std::numeric_limits<Int>::max()))
      return negative ? std::numeric_limits<Int>::min() : std::numeric_limits<Int>::max();
    if (ec != std::errc()) return std::nullopt;
    return negative ? -Int(n) : Int(n);
  }
  return std::nullopt;
}

// Clamps in 64 bits before narrowing: 4294967297 becomes the high bound, where a plain cast to int
// would wrap to 1. Both bounds must fit an int.
int clamped(Int n, Int low, Int high) { return static_cast<int>(std::clamp(n, low, high)); }

constexpr Int INT_MAX_ = std::numeric_limits<int>::max();

// Thrown inside this file only, for the walk to stop at the key.
struct BadWholeNumber {
  std::string key;
};

// The key travels in the exception and ends up in the error text, so nested callers pass the
// dotted name, such as "stream.max_fps".
Int require_whole(const std::string& key, const ordered_json& v) {
  auto n = whole_number(v);
  if (!n) throw BadWholeNumber{key};
  return *n;
}

// Writes each field as its key comes up, so a throw leaves the earlier ones changed: {"max_fps":
// 90, "max_size": "x"} sets max_fps to 60 and then throws for stream.max_size.
void apply_stream(StreamSettings& stream, const ordered_json& body) {
  for (const auto& [key, value] : body.items()) {
    if (key == "max_size") {
      stream.max_size = clamped(require_whole("stream.max_size", value), 240, 1920);
    } else if (key == "max_fps") {
      stream.max_fps = clamped(require_whole("stream.max_fps", value), 1, 60);
    } else if (key == "bit_rate") {
      stream.bit_rate = clamped(require_whole("stream.bit_rate", value), 50000, 20000000);
    } else if (key == "video_codec") {
      // An unknown codec, a different case such as "H265" or a value that is not a string falls
      // back to h264 and does not stop the walk.
      const bool known = value.is_string() && (value == "h264" || value == "h265");
      stream.video_codec = known ? value.get<std::string>() : "h264";
    } else if (key == "software_encoder") {
      stream.software_encoder = truthy(value);
    }
  }
}

}  // namespace

bool truthy(const ordered_json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  // An unsigned value above the signed range turns negative here but never zero, so the test still
  // holds.
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<Int>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0.0;
  // Only the length counts, so the strings "false" and "0" are true.
  if (value.is_string()) return !value.get<std::string>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return true;
}

SettingsUpdateResult apply_settings_update(AppSettings& settings, const ordered_json& body,
                                           const RunAtBootChange& on_run_at_boot) {
  if (!body.is_object()) return {false, "il corpo non è un oggetto JSON"};
  try {
    for (const auto& [key, value] : body.items()) {
      if (key == "poll_interval_s") {
        settings.poll_interval_s = static_cast<double>(std::max<Int>(require_whole(key, value), 1));
      } else if (key == "max_concurrent_installs") {
        settings.max_concurrent_installs = clamped(require_whole(key, value), 1, INT_MAX_);
      } else if (key == "max_concurrent_adb_commands") {
        settings.max_concurrent_adb_commands = clamped(require_whole(key, value), 1, 64);
      } else if (key == "grid_columns") {
        settings.grid_columns = clamped(require_whole(key, value), 1, 20);
      } else if (key == "start_minimized") {
        settings.start_minimized = truthy(value);
      } else if (key == "minimize_to_tray") {
        settings.minimize_to_tray = truthy(value);
      } else if (key == "start_with_windows") {
        settings.start_with_windows = truthy(value);
        if (on_run_at_boot) on_run_at_boot(settings.start_with_windows);
      } else if (key == "adb_servers") {
        // The whole list is checked before any of it applies.
        auto servers = adb_servers_from_json(nlohmann::json::parse(value.dump()));
        if (!servers.error.empty()) return {false, servers.error, true};
        settings.adb_servers = std::move(servers.servers);
      } else if (key == "stream" && value.is_object()) {
        apply_stream(settings.stream, value);
      }
    }
  } catch (const BadWholeNumber& bad) {
    return {false, fmt::format("{}: non è un numero intero", bad.key)};
  }
  return {};
}

}  // namespace tessaro::config
