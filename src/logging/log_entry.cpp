// Log levels and the JSON form of an entry.
#include "logging/log_entry.hpp"

#include <nlohmann/json.hpp>

namespace tessaro::logging {

// Turns a log entry into JSON with its level as a lowercase word; a value outside the enum reads
// as "info".
std::string_view level_text(LogLevel level) {
  switch (level) {
    case LogLevel::INFO: return "info";
    case LogLevel::WARN: return "warn";
    case LogLevel::ERROR: return "error";
    case LogLevel::SUCCESS: return "success";
  }
  return "info";
}

nlohmann::ordered_json LogEntry::to_dict() const {
  // The ordered type keeps insertion order, which fixes the member order in history lines.
  nlohmann::ordered_json j;
  j["ts"] = timestamp;
  j["level"] = level_text(level);
  j["serial"] = serial;
  j["message"] = message;
  return j;
}

}  // namespace tessaro::logging
