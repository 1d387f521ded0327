// Counting repeats of a warning; see repeated_warning.hpp.
#include "web/repeated_warning.hpp"

#include <fmt/format.h>

#include "logging/log_manager.hpp"

namespace tessaro::web {

namespace {

// Thousands parted by a space, as the log writes counts: "49 750".
std::string grouped(std::size_t number) {
  std::string digits = std::to_string(number);
  for (auto at = static_cast<std::ptrdiff_t>(digits.size()) - 3; at > 0; at -= 3)
    digits.insert(static_cast<std::size_t>(at), " ");
  return digits;
}

}  // namespace

RepeatedWarning::RepeatedWarning(std::string message, std::string serial, Clock::duration window, int burst)
    : message_(std::move(message)), serial_(std::move(serial)), window_(window), burst_(burst) {}

RepeatedWarning::~RepeatedWarning() { flush(); }

std::string RepeatedWarning::with_count(const std::string& message, std::size_t repeats) {
  if (repeats == 1) return message + " (altra 1 volta)";
  return fmt::format("{} (altre {} volte)", message, grouped(repeats));
}

void RepeatedWarning::warn(Clock::time_point now) {
  if (!started_ || now - window_start_ >= window_) {
    flush();
    started_ = true;
    window_start_ = now;
    written_ = 0;
  }
  if (written_ >= burst_) {
    ++held_;
    return;
  }
  ++written_;
  logging::logs().warn(message_, serial_);
}

void RepeatedWarning::flush() {
  if (held_ == 0) return;
  logging::logs().warn(with_count(message_, held_), serial_);
  held_ = 0;
}

}  // namespace tessaro::web
