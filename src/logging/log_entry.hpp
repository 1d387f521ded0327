// One entry of the central log, its level and its JSON form.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tessaro::logging {

enum class LogLevel { INFO, WARN, ERROR, SUCCESS };

// "info", "warn", "error", "success".
std::string_view level_text(LogLevel level);

struct LogEntry {
  double timestamp = 0;  // wall-clock seconds since the Unix epoch, with fraction
  LogLevel level = LogLevel::INFO;
  std::string serial;    // empty when the entry concerns no device
  std::string message;

  // {"ts", "level", "serial", "message"} in this order.
  nlohmann::ordered_json to_dict() const;
};

}  // namespace tessaro::logging
