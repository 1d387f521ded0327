// The auto-clicker's loops; see autoclick.hpp.
#include "automation/autoclick.hpp"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/timing.hpp"
#include "devices/adb_manager.hpp"
#include "logging/log_manager.hpp"

namespace tessaro::automation {

using logging::logs;

namespace {

std::chrono::milliseconds seconds_ms(double seconds) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000.0));
}

}  // namespace

AutoClicker::AutoClicker(devices::AdbManager& adb, AutoClickHooks hooks) : adb_(adb), hooks_(std::move(hooks)) {
  if (!hooks_.sleep) hooks_.sleep = [](std::chrono::milliseconds d) -> awaitable<void> { co_await core::sleep(d); };
  if (!hooks_.seed) hooks_.seed = [] { return std::random_device{}(); };
}

AutoClicker::~AutoClicker() {
  auto loops = std::move(state_->loops);
  state_->loops.clear();
  for (auto& [serial, loop] : loops) loop.task.cancel();
}

bool AutoClicker::running(const std::string& serial) const {
  auto it = state_->loops.find(serial);
  return it != state_->loops.end() && !it->second.task.done();
}

awaitable<bool> AutoClicker::start_autoclick(std::string serial, int x, int y, int interval_ms, int jitter_px,
                                             int count) {
  devices::DeviceState* record = adb_.get_device(serial);
  if (!record) co_return false;
  stop_autoclick(serial);
  record->autoclick = true;

  const Params params{x, y, std::max(interval_ms, MIN_INTERVAL_MS), std::max(jitter_px, 0), std::max(count, 0)};
  const std::uint64_t id = state_->next_id++;
  auto executor = co_await boost::asio::this_coro::executor;
  // Entered before the task can run, so that the loop finds itself there.
  Loop& slot = state_->loops[serial];
  slot.id = id;
  slot.task = core::Task::spawn_awaitable(
      executor, run_loop(adb_, state_, hooks_, serial, id, params, hooks_.seed()), "autoclick " + serial);
  logs().info(fmt::format("Auto-click avviato ({},{} ogni ~{}ms, count={})", x, y, interval_ms,
                          count > 0 ? std::to_string(count) : std::string("inf")),
              serial);
  co_return true;
}

awaitable<void> AutoClicker::stop_all() {
  std::vector<core::Task> tasks;
  std::vector<std::string> serials;
  for (auto& [serial, loop] : state_->loops) {
    tasks.push_back(loop.task);
    serials.push_back(serial);
  }
  for (const auto& serial : serials) stop_autoclick(serial);
  for (const core::Task& task : tasks) co_await task.join(std::chrono::seconds(5));
}

void AutoClicker::stop_autoclick(const std::string& serial) {
  if (auto it = state_->loops.find(serial); it != state_->loops.end()) {
    core::Task task = std::move(it->second.task);
    state_->loops.erase(it);
    task.cancel();
  }
  if (devices::DeviceState* record = adb_.get_device(serial)) {
    record->autoclick = false;
    logs().info("Auto-click fermato", serial);
  }
}

awaitable<void> AutoClicker::run_loop(devices::AdbManager& adb, std::shared_ptr<State> state, AutoClickHooks hooks,
                                      std::string serial, std::uint64_t id, Params params, std::uint32_t seed) {
  // However the loop ends, it clears the flag and its entry, unless a newer
  // loop (or a stop) has taken the phone over meanwhile.
  struct Release {
    devices::AdbManager& adb;
    State& state;
    const std::string& serial;
    std::uint64_t id;
    ~Release() {
      auto it = state.loops.find(serial);
      if (it == state.loops.end() || it->second.id != id) return;
      state.loops.erase(it);
      if (devices::DeviceState* record = adb.get_device(serial)) record->autoclick = false;
    }
  } release{adb, *state, serial, id};

  std::mt19937 random(seed);
  std::uniform_int_distribution<int> offset(-params.jitter_px, params.jitter_px);
  std::uniform_int_distribution<int> press_ms(PRESS_MIN_MS, PRESS_MAX_MS);
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  std::uniform_real_distribution<double> long_pause(LONG_PAUSE_MIN_S, LONG_PAUSE_MAX_S);
  std::uniform_real_distribution<double> factor(PAUSE_FACTOR_MIN, PAUSE_FACTOR_MAX);
  try {
    for (int presses = 0;; ++presses) {
      if (params.count > 0 && presses >= params.count) break;
      const devices::DeviceState* record = adb.get_device(serial);
      if (!record || record->status != devices::DeviceStatus::ONLINE) break;
      const int jx = params.x + offset(random);
      const int jy = params.y + offset(random);
      const int duration = press_ms(random);
      // A swipe that does not move, so that the press lasts `duration`.
      const std::string command = fmt::format("input swipe {} {} {} {} {}", jx, jy, jx, jy, duration);
      const devices::PhoneOutcome pressed = co_await adb.shell_outcome(serial, command, PRESS_TIMEOUT_S);
      if (!pressed.ok()) {
        // Said once in a while: a loop on a failing phone must not flood the log.
        logs().warn("Pressione auto-click: " + pressed.text, serial, 30.0);
        if (pressed.kind == devices::OutcomeKind::phone_gone) break;
      }
      if (chance(random) < LONG_PAUSE_CHANCE) co_await hooks.sleep(seconds_ms(long_pause(random)));
      co_await hooks.sleep(seconds_ms(params.interval_ms / 1000.0 * factor(random)));
    }
  } catch (const std::exception& e) {
    if (core::is_cancellation(e)) throw;
    logs().warn(fmt::format("Auto-click interrotto: {}", e.what()), serial);
  }
}

}  // namespace tessaro::automation
