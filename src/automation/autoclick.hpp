// The auto-clicker: presses one point of one phone's screen again and again
// with human-like timing (a jittered spot, a varying press length, pauses
// around the chosen interval and now and then a longer one). At most one
// loop per phone; the phone's record shows it in its `autoclick` flag.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "core/asio.hpp"
#include "core/task.hpp"

namespace tessaro::devices {
class AdbManager;
}

namespace tessaro::automation {

using core::awaitable;

struct AutoClickHooks {
  // The pauses between presses (default: core::sleep).
  std::function<awaitable<void>(std::chrono::milliseconds)> sleep;
  // Seeds the loops' random draws (default: from std::random_device).
  std::function<std::uint32_t()> seed;
};

class AutoClicker {
 public:
  static constexpr int MIN_INTERVAL_MS = 150;
  static constexpr int PRESS_MIN_MS = 60;
  static constexpr int PRESS_MAX_MS = 140;
  static constexpr double LONG_PAUSE_CHANCE = 0.04;
  static constexpr double LONG_PAUSE_MIN_S = 2.0;
  static constexpr double LONG_PAUSE_MAX_S = 6.0;
  static constexpr double PAUSE_FACTOR_MIN = 0.6;
  static constexpr double PAUSE_FACTOR_MAX = 1.4;
  static constexpr double PRESS_TIMEOUT_S = 10.0;

  explicit AutoClicker(devices::AdbManager& adb, AutoClickHooks hooks = {});
  // Cancels every loop: they must not outlive the manager they press through.
  ~AutoClicker();
  AutoClicker(const AutoClicker&) = delete;
  AutoClicker& operator=(const AutoClicker&) = delete;

  // False when the serial has no record; otherwise replaces the phone's loop
  // (if any) with a new one on the caller's executor and returns true.
  // `count` 0 presses until stopped.
  awaitable<bool> start_autoclick(std::string serial, int x, int y, int interval_ms = 1000, int jitter_px = 8,
                                  int count = 0);
  // Stops the phone's loop, if any, and clears its record's flag.
  void stop_autoclick(const std::string& serial);

  bool running(const std::string& serial) const;

  // Ends every loop and waits until they have unwound, for the service's
  // shutdown: a loop must not press through a manager that is going away.
  awaitable<void> stop_all();

 private:
  struct Loop {
    std::uint64_t id = 0;
    core::Task task;
  };
  // Shared with the loops, which outlive a stop until they have unwound.
  struct State {
    std::map<std::string, Loop> loops;
    std::uint64_t next_id = 1;
  };
  struct Params {
    int x, y, interval_ms, jitter_px, count;
  };

  static awaitable<void> run_loop(devices::AdbManager& adb, std::shared_ptr<State> state, AutoClickHooks hooks,
                                  std::string serial, std::uint64_t id, Params params, std::uint32_t seed);

  devices::AdbManager& adb_;
  AutoClickHooks hooks_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tessaro::automation
