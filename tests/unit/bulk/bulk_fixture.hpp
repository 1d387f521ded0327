// An AdbManager on a scripted adb whose commands take a moment (so that
// overlapping work overlaps), with the bulk runner and the auto-clicker over
// it, and phones added by hand.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "../devices/devices_test_support.hpp"
#include "automation/autoclick.hpp"
#include "automation/bulk_action_runner.hpp"
#include "devices/adb_manager.hpp"

namespace tessaro::automation::test {

using devices::test::Call;
using devices::test::exited;

// Every command lasts `delay`; counts how many run at once.
class SlowAdb : public devices::test::FakeAdb {
 public:
  std::chrono::milliseconds delay{0};
  int in_flight = 0;
  int most_in_flight = 0;
  std::function<void(const Call&)> on_start;  // told of each command as it starts

  awaitable<core::ProcessResult> run(core::ProcessOptions options) override {
    Call call{options.argv, options.env_add, options.timeout};
    calls.push_back(call);
    if (on_start) on_start(call);
    ++in_flight;
    most_in_flight = std::max(most_in_flight, in_flight);
    if (delay.count() > 0) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    --in_flight;
    co_return answer(call);
  }

  std::vector<Call> commands(const std::string& first_word) const {
    std::vector<Call> out;
    for (const auto& c : calls)
      if (!c.command().empty() && c.command()[0] == first_word) out.push_back(c);
    return out;
  }
};

class BulkFixture {
 public:
  BulkFixture() {
    env.set("HOME", home.path().string());
    devices::SERIAL_PORT.clear();
    settings.adb_path = "adb";
    devices::AdbManagerHooks hooks;
    hooks.executor = adb;
    hooks.port_listening = [](int) -> awaitable<bool> { co_return false; };
    hooks.executable_exists = [](const std::string&) { return true; };
    hooks.adb_executable_works = [](const std::string&) { return true; };
    hooks.find_running_adb = [](const std::string&) { return std::string(); };
    hooks.collect_keys = [] { return std::vector<std::string>{}; };
    manager = std::make_unique<devices::AdbManager>(settings, hooks);
    records = manager.get();
  }

  devices::DeviceState& add_phone(const std::string& serial,
                                  devices::DeviceStatus status = devices::DeviceStatus::ONLINE,
                                  bool selected = false) {
    devices::DeviceState record;
    record.info.serial = serial;
    record.status = status;
    record.selected = selected;
    return records->devices().insert(record);
  }

  // One loop for the whole test: the adb locks belong to it. Runs until the
  // work and everything it started have ended.
  template <class T>
  T run(awaitable<T> work) {
    auto future = boost::asio::co_spawn(loop, std::move(work), boost::asio::use_future);
    loop.restart();
    loop.run();
    return future.get();
  }

  test_support::TempDir home{"tessaro-bulk-test-"};
  test_support::ScopedEnv env;
  config::AppSettings settings;
  std::shared_ptr<SlowAdb> adb = std::make_shared<SlowAdb>();
  boost::asio::io_context loop;
  std::unique_ptr<devices::AdbManager> manager;
  devices::AdbManager* records = nullptr;  // the manager, wherever it moved
};

}  // namespace tessaro::automation::test
