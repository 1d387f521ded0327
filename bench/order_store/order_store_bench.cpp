// Renumbering every card of a grid (200 phones by default), three ways:
// one flushed rewrite of "device_order.json" per card (each change saved at
// once), the manager's coalesced save (each change on a running manager),
// and the batch (set_orders). Prints the loop time the changes take and the
// files written (counted by inotify). Asserts nothing.
//
//   order_store_bench [--phones N] [--rounds K]
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "arrival_counter.hpp"
#include "config/device_stores.hpp"
#include "config/settings.hpp"
#include "core/timing.hpp"
#include "devices/adb_manager.hpp"
#include "devices/device_store_access.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace tessaro;

namespace {

// adb that lists nothing: the manager runs, no phone is touched.
class NoAdb : public devices::AdbExecutor {
 public:
  core::awaitable<core::ProcessResult> run(core::ProcessOptions) override {
    core::ProcessResult r;
    r.exit_code = 0;
    r.out = "List of devices attached\n";
    co_return r;
  }
};


double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> work) {
  auto f = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
  io.restart();
  while (f.wait_for(0s) != std::future_status::ready) io.run_one_for(50ms);
  return f.get();
}

}  // namespace

int main(int argc, char** argv) {
  int phones = 200, rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--phones") phones = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--rounds") rounds = std::atoi(argv[i + 1]);
  }
  const fs::path home = fs::temp_directory_path() / fmt::format("tessaro-order-bench-{}", ::getpid());
  fs::create_directories(home / ".tessaro");
  ::setenv("HOME", home.c_str(), 1);

  config::AppSettings settings;
  devices::AdbManagerHooks hooks;
  hooks.executor = std::make_shared<NoAdb>();
  hooks.executable_exists = [](const std::string&) { return true; };
  hooks.port_listening = [](int) -> core::awaitable<bool> { co_return false; };
  hooks.find_running_adb = [](const std::string&) { return std::string(); };
  hooks.adb_executable_works = [](const std::string&) { return true; };
  hooks.collect_keys = [] { return std::vector<std::string>{}; };
  devices::AdbManager adb(settings, hooks);
  std::vector<std::string> serials;
  for (int i = 0; i < phones; ++i) {
    devices::DeviceState record;
    record.info.serial = fmt::format("phone-{:03d}", i);
    serials.push_back(record.info.serial);
    adb.devices().insert(std::move(record));
  }
  boost::asio::io_context io;
  test_support::ArrivalCounter arrivals(home / ".tessaro", config::DEVICE_ORDER_FILE);

  fmt::print("renumbering {} cards, {} rounds each (times: loop time of the changes, median round)\n", phones,
             rounds);
  auto report = [&](const char* name, std::vector<double> times, int writes) {
    std::sort(times.begin(), times.end());
    fmt::print("  {:<34} {:9.2f} ms   {:4.1f} writes per renumbering\n", name, times[times.size() / 2],
               double(writes) / rounds);
  };

  {  // Each change saved at once: what every card's request used to cost.
    std::vector<double> times;
    nlohmann::ordered_json order = nlohmann::ordered_json::object();
    for (int r = 0; r < rounds; ++r) {
      const auto start = Clock::now();
      for (int i = 0; i < phones; ++i) {
        order[serials[i]] = (i + r) % phones + 1;
        devices::save_device_store(devices::DeviceStore::ORDER, order);
      }
      times.push_back(ms(Clock::now() - start));
    }
    report("one flushed rewrite per card", times, arrivals.take());
  }

  run(io, adb.start());
  {  // The same requests on the running manager: saves coalesced.
    std::vector<double> times;
    for (int r = 0; r < rounds; ++r) {
      const auto start = Clock::now();
      for (int i = 0; i < phones; ++i) adb.set_order(serials[i], (i + r) % phones + 1);
      times.push_back(ms(Clock::now() - start));
      run(io, core::sleep(500ms));  // the quiet time passes; the write happens
    }
    report("coalesced save (single changes)", times, arrivals.take());
  }
  {  // The dashboard's batch: positions 1..N in one call.
    std::vector<double> times;
    for (int r = 0; r < rounds; ++r) {
      std::rotate(serials.begin(), serials.begin() + 1, serials.end());
      const auto start = Clock::now();
      adb.set_orders(serials);
      times.push_back(ms(Clock::now() - start));
    }
    report("batch route (set_orders)", times, arrivals.take());
  }
  run(io, adb.stop());
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
