// Small text, JSON, file and clock helpers that many modules share.
#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

namespace tessaro::core {

// How deep JSON from outside (request bodies, WebSocket messages) may nest.
// Copying, printing or comparing a value recurses once per level, so a deeper
// one could overflow the service thread's stack (1 MiB on Windows).
inline constexpr int OUTSIDE_JSON_MAX_DEPTH = 64;

enum class OutsideJsonError { none, invalid, too_deep };

// Parses text from outside. Arrays and objects nested deeper than
// `max_depth` stop the parse as soon as the parser reaches them, before the
// value is built any further. On `error` other than none the result is a
// discarded value. For nlohmann::json and nlohmann::ordered_json.
template <class Json>
Json parse_outside_json(std::string_view text, OutsideJsonError& error, int max_depth = OUTSIDE_JSON_MAX_DEPTH);

// 2-space indent, non-ASCII written as UTF-8 (not \u escapes); invalid UTF-8
// in strings becomes U+FFFD instead of throwing.
std::string json_dump_pretty(const nlohmann::ordered_json& value);

// Writes `content` to a temporary file in the same folder, flushes it to
// disk, applies `mode` (when given) and renames it over `path`, so readers
// see the old or the new file, never a part. False with `ec` set on failure
// (the temporary file is removed then).
bool write_file_atomic(const std::filesystem::path& path, std::string_view content, std::error_code& ec,
                       std::optional<std::filesystem::perms> mode = std::nullopt);

// Removes the temporary files that write_file_atomic(path, ...) left when
// the process died in the middle of a write. Only for the file's single
// owner, before it writes (another writer's temporary would go too).
void remove_stale_temporaries(const std::filesystem::path& path);

// strftime in local time; empty when the result does not fit 256 bytes.
std::string local_time_format(std::time_t t, const char* fmt);

// Seconds since the Unix epoch, with the sub-second part.
double wall_clock_seconds();

// Without leading and trailing ASCII white space.
std::string trim(std::string_view text);

// ASCII letters lowered; other bytes kept.
std::string to_lower(std::string_view text);

}  // namespace tessaro::core
