// Lines that the dashboard's script sends for the service log (decoder and
// page failures): their reading from the request body, and the bounds that
// keep one page from flooding the log.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "logging/log_entry.hpp"

namespace tessaro::web {

inline constexpr std::size_t CLIENT_LOG_MAX_MESSAGE = 2000;  // bytes; longer ones are cut
inline constexpr std::size_t CLIENT_LOG_MAX_SERIAL = 64;
inline constexpr int CLIENT_LOG_BURST = 20;                   // lines per window
inline constexpr std::chrono::seconds CLIENT_LOG_WINDOW{10};

struct ClientLogLine {
  logging::LogLevel level = logging::LogLevel::INFO;
  std::string message;  // "[CLIENT] " and the trimmed, bounded text
  std::string serial;
};

// The line a body asks for: absent when it is not a JSON object or its
// message is empty or blank. Unknown levels log as info. JSON nested too
// deep answers 422 (HttpError).
std::optional<ClientLogLine> parse_client_log(std::string_view body);

// At most CLIENT_LOG_BURST lines per window, over every page together.
class ClientLogLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  // Whether a line may go to the log now. When a new window opens after
  // lines were refused, `dropped` tells how many.
  bool admit(Clock::time_point now, std::size_t& dropped);

 private:
  Clock::time_point window_start_{};
  int used_ = 0;
  std::size_t refused_ = 0;
};

}  // namespace tessaro::web
