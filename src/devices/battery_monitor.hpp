// Battery level and temperature on each phone's record, read from
// `dumpsys battery` at most once a minute per phone. The reads are the
// lowest work there is: one at a time, and only while no other adb command
// waits for the runner, so input and the rest wait for one read at most.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/asio.hpp"

namespace tessaro::devices {

class AdbManager;

// "level: 87" and "temperature: 310" (tenths of a degree) of the output;
// absent when the line is missing or not a number.
struct BatteryReading {
  std::optional<int> level;
  std::optional<double> temperature_c;
};
BatteryReading parse_dumpsys_battery(std::string_view output);

class BatteryMonitor {
 public:
  static constexpr double READ_INTERVAL_S = 60.0;
  // Between two reads, so a queue of due phones never fills the runner.
  static constexpr std::chrono::milliseconds GAP{100};
  // While the due phone's queue is busy, or nothing is due.
  static constexpr std::chrono::milliseconds IDLE{1000};
  static constexpr double READ_TIMEOUT_S = 10.0;

  struct Hooks {
    std::function<core::awaitable<void>(std::chrono::milliseconds)> sleep;
    // Seconds on a clock that only moves forward.
    std::function<double()> monotonic;
  };

  explicit BatteryMonitor(AdbManager& adb, Hooks hooks = {});

  // Reads phones as they fall due until cancelled.
  core::awaitable<void> run();
  // Reads the online phone whose last read is oldest, when one is due and
  // neither its queue nor the farm's adb children are busy; true when it
  // ran a read.
  core::awaitable<bool> read_next();

 private:
  std::optional<std::string> next_due() const;
  bool runner_busy(const std::string& serial);

  AdbManager& adb_;
  Hooks hooks_;
  std::map<std::string, double> last_attempt_;  // serial -> monotonic seconds
};

}  // namespace tessaro::devices
