// Run-log lines, history lines, file names and rotation.
#include "logging/log_files.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_text.hpp"

namespace tessaro::logging {

namespace fs = std::filesystem;

namespace {

// Formats entries as padded text for the run log and as JSON lines for the history dump, and names
// both kinds of file by local time. Rotation recognises run logs by the same prefix and suffix
// that session_file_name writes, so the two must change together. History dumps do not match the
// pattern and are left out of rotation.
constexpr std::string_view SESSION_PREFIX = "sessione-";
constexpr std::string_view SESSION_SUFFIX = ".log";

bool is_session_file_name(const std::string& name) {
  return name.size() >= SESSION_PREFIX.size() + SESSION_SUFFIX.size() && name.starts_with(SESSION_PREFIX) &&
         name.ends_with(SESSION_SUFFIX);
}

}  // namespace

std::string run_log_line(const LogEntry& entry) {
  std::string level(level_text(entry.level));
  // The lambda takes unsigned char because std::toupper is undefined for negative values.
  std::transform(level.begin(), level.end(), level.begin(), [](unsigned char c) { return std::toupper(c); });
  const auto when = static_cast<std::time_t>(std::floor(entry.timestamp));
  // Seven columns fit the longest level, SUCCESS, so WARN appears as "[WARN   ]". A serial longer
  // than 20 characters is not cut, it only shifts the message.
  return fmt::format("{} [{:<7}] {:<20} {}\n", core::local_time_format(when, "%H:%M:%S"), level,
                     entry.serial.empty() ? std::string("-") : entry.serial, entry.message);
}

std::string session_file_name(std::time_t when) {
  return "sessione-" + core::local_time_format(when, "%Y%m%d-%H%M%S") + ".log";
}

std::string history_file_name(std::time_t when) {
  return "log-" + core::local_time_format(when, "%Y%m%d-%H%M%S") + ".jsonl";
}

std::string history_line(const LogEntry& entry) {
  std::string line = "{";
  bool first = true;
  const auto dict = entry.to_dict();
  for (const auto& [key, value] : dict.items()) {
    if (!first) line += ", ";
    first = false;
    line += nlohmann::ordered_json(key).dump();
    line += ": ";
    // Messages carry phones' output, which may hold invalid UTF-8: replace
    // it rather than lose the whole dump.
    line += value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  line += "}\n";
  return line;
}

void rotate_session_files(const fs::path& dir, std::size_t keep) {
  std::error_code ec;
  std::vector<fs::path> found;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (is_session_file_name(name)) found.push_back(it->path());
  }
  if (ec || found.size() <= keep) return;
  // Directory order is unspecified, so the names are sorted; their fixed-width year-to-second
  // stamps make text order time order.
  std::sort(found.begin(), found.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  // With 12 files found and 9 to keep, the first 3 in the sorted list go. The early return above
  // keeps this subtraction from wrapping below zero.
  const std::size_t excess = found.size() - keep;
  for (std::size_t i = 0; i < excess; ++i) {
    std::error_code remove_ec;
    fs::remove(found[i], remove_ec);
    if (remove_ec && remove_ec != std::errc::no_such_file_or_directory) return;
  }
}

}  // namespace tessaro::logging
