// A warning that a client can make repeat as fast as it sends (a flood of
// refused "/ws" commands): the first few of a window go to the log, the
// repeats after them are only counted, and the next one after the window,
// or the end, first writes one line that tells how many:
// "… (altre 4 980 volte)".
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace tessaro::web {

inline constexpr std::chrono::seconds REPEATED_WARNING_WINDOW{10};
inline constexpr int REPEATED_WARNING_BURST = 5;  // lines per window before counting

class RepeatedWarning {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RepeatedWarning(std::string message, std::string serial = {},
                           Clock::duration window = REPEATED_WARNING_WINDOW, int burst = REPEATED_WARNING_BURST);
  // Writes the repeats still held back.
  ~RepeatedWarning();
  RepeatedWarning(const RepeatedWarning&) = delete;
  RepeatedWarning& operator=(const RepeatedWarning&) = delete;

  void warn(Clock::time_point now = Clock::now());

  // "message (altre 4 980 volte)", "message (altra 1 volta)".
  static std::string with_count(const std::string& message, std::size_t repeats);

 private:
  void flush();

  std::string message_;
  std::string serial_;
  Clock::duration window_;
  int burst_;
  Clock::time_point window_start_{};
  bool started_ = false;
  int written_ = 0;  // in this window
  std::size_t held_ = 0;
};

}  // namespace tessaro::web
