// Kill -9 while every store is being written: each file must afterwards hold
// one complete version (the one before or a later one, never a cut one), the
// service's loaders must take them, and the service must start on them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "balances/balance_files.hpp"
#include "config/config_dir.hpp"
#include "config/device_stores.hpp"
#include "harness.hpp"
#include "store_versions.hpp"

using namespace tessaro::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace stores = tessaro::stores_test;
namespace config = tessaro::config;
namespace balances = tessaro::balances;

namespace {

// HOME of this process for the in-process loaders, restored at the end.
class HomeOverride {
 public:
  // The old value is copied before setenv runs, because the pointer getenv returned may no longer
  // be valid once the variable is replaced.
  explicit HomeOverride(const fs::path& home) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    ::setenv("HOME", home.c_str(), 1);
  }
  ~HomeOverride() {
    if (old_) ::setenv("HOME", old_->c_str(), 1);
    else ::unsetenv("HOME");
  }

 private:
  // Empty optional means HOME was not set at all, which the destructor restores with unsetenv; a
  // HOME set to an empty string is kept as such.
  std::optional<std::string> old_;
};

// Lists the .tmp files directly in `dir`. With the error_code overload a directory that does not
// exist yet gives an empty list instead of an exception.
std::vector<fs::path> temp_leftovers(const fs::path& dir) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (entry.path().extension() == ".tmp") found.push_back(entry.path());
  return found;
}

// The loaders create_app runs at start-up; a failure is what would keep the
// service from starting.
std::string loader_failure() {
  struct Named {
    const char* name;
    std::string error;
  };
  // All eight loaders run while this array is filled, before any result is looked at; the loop
  // below then reports the first error in this order.
  const Named loads[] = {
      {"labels", config::load_labels().error},         {"colours", config::load_label_colors().error},
      {"order", config::load_device_order().error},    {"tags", config::load_tags().error},
      {"known", config::load_known().error},           {"played", config::load_played().error},
      {"skipped", config::load_skipped().error},       {"overrides", config::load_device_overrides().error},
  };
  for (const auto& l : loads)
    if (!l.error.empty()) return std::string(l.name) + ": " + l.error;
  balances::remove_balance_temporaries();
  // The balances loader is judged by its content: if the file exists, the first phone must be in
  // it. A missing file is no failure, since a kill may have come before its first save.
  if (fs::exists(config::config_dir() / balances::BALANCES_STATE_FILE) &&
      !balances::load_balances_state().contains(stores::serial_of(0)))
    return "balances: the state file was read as empty";
  return {};
}

// One run of the service on a given home. The port is picked by the member initialiser, so it is
// known before the constructor body puts it into the environment.
struct ServiceRun {
  int port = free_port();
  std::unique_ptr<Child> child;

  ServiceRun(const fs::path& home, const std::string& name) {
    std::map<std::string, std::string> env{{"HOME", home.string()},
                                           {"TESSARO_PORT", std::to_string(port)},
                                           {"TESSARO_HOST", "127.0.0.1"},
                                           {"TESSARO_BROWSER", "none"},
                                           // No adb: the stores are the point, not the phones.
                                           {"PATH", (home / "no-programs").string()},
                                           {"DISPLAY", ""},
                                           {"WAYLAND_DISPLAY", ""}};
    child = std::make_unique<Child>(std::vector<std::string>{tessaro_binary(), "--no-tray"}, env,
                                    home / (name + ".out"));
  }
  std::string url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port, path); }
  // The wait also ends when the process exits, so a failed start does not use up the 30 seconds;
  // the second running() check turns that case into false.
  bool ready() {
    return wait_until([&] { return http_get(url("/api/version")).status == 200 || !child->running(); }, 30s) &&
           child->running();
  }
};

TEST(StoreCrash, EveryStoreSurvivesKillsInTheMiddleOfItsWrites) {
  // Text that atoi cannot read gives 0 rounds, and the test then fails on its mixed_rounds check
  // at the end.
  const int rounds = [] {
    const char* v = std::getenv("TESSARO_STORE_CRASH_ROUNDS");
    return v ? std::atoi(v) : 200;
  }();
  TempDir home;
  const fs::path dir = home.path() / ".tessaro";
  HomeOverride home_override(home.path());
  std::mt19937 random(20261221);  // fixed: a failure replays
  std::uniform_int_distribution<int> kill_after_us(500, 25000);

  std::map<std::string, long> last;  // file -> version after the previous round
  int mixed_rounds = 0;              // rounds whose files held different versions
  int cut_writes = 0;                // temporary files a kill left (a write it cut)
  // Text of config.json as the last service run left it; empty until a service has run.
  std::optional<std::string> service_config;
  int leftovers_before = 0;
  const auto started = std::chrono::steady_clock::now();
  for (int round = 1; round <= rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    {
      Child writer({STORE_WRITER_BINARY}, {{"HOME", home.path().string()}}, home.path() / "writer.out");
      // Waits for the writer to report that it is writing, for at least 10 s (100000 steps of 100
      // us) unless it exits. The random delay below thus counts from the first saves and not from
      // the process start.
      for (int i = 0; i < 100000 && writer.output().find("writing") == std::string::npos && writer.running(); ++i)
        std::this_thread::sleep_for(100us);
      // 0.5 to 25 ms of writing; the first round, which starts on a home without stores, gets 20
      // ms more.
      std::this_thread::sleep_for(std::chrono::microseconds(kill_after_us(random) + (round == 1 ? 20000 : 0)));
      writer.signal(SIGKILL);
      // (The harness's wait polls every 50 ms: 200 rounds would mostly wait.)
      for (int i = 0; i < 10000 && writer.running(); ++i) std::this_thread::sleep_for(1ms);
      const auto status = writer.wait(10s);
      ASSERT_TRUE(status.has_value());
      // 128 + 9 = 137 shows that the signal ended the writer. Any other status means it stopped
      // before the kill, and the round would prove nothing.
      ASSERT_EQ(*status, 128 + SIGKILL) << "the writer ended by itself: " << writer.output();
    }
    std::set<long> versions;
    for (const auto& file : stores::STORE_FILES) {
      const fs::path path = dir / file;
      // A store may be missing only until it has been seen once. After that a kill must find the
      // old or the new file in place, never a gap between the two.
      if (!fs::exists(path)) {
        ASSERT_EQ(last.count(file), 0u) << file << " vanished";
        continue;
      }
      const std::string text = read_file(path);
      std::optional<long> version;
      if (file.ends_with(".csv")) {
        version = stores::csv_version_of(file, text);
      } else {
        nlohmann::ordered_json parsed;
        try {
          parsed = nlohmann::ordered_json::parse(text);
        } catch (const std::exception& e) {
          FAIL() << file << " is not JSON (" << e.what() << "), " << text.size() << " bytes";
        }
        // Until the writer saves it again, config.json is the service's own.
        if (file == "config.json" && service_config && text == *service_config) continue;
        version = stores::version_of(file, parsed);
      }
      ASSERT_TRUE(version.has_value()) << file << " holds no complete version:\n" << text.substr(0, 400);
      if (last.count(file)) {
        // Equal versions pass, since the kill may come before this file is saved again: after 12,
        // both 12 and 13 are fine and 11 fails.
        ASSERT_GE(*version, last[file]) << file << " went back to an older version";
      }
      last[file] = *version;
      versions.insert(*version);
    }
    // One file at version 8 and another at 7 make a set of two, so the kill fell between the saves
    // of one pass.
    if (versions.size() > 1) ++mixed_rounds;
    // Counted before loader_failure() removes temporaries. Only the growth is added: with 1 file
    // left over from before and 3 now, this round adds 2.
    const auto leftovers = static_cast<int>(temp_leftovers(dir).size());
    cut_writes += leftovers - leftovers_before;
    leftovers_before = leftovers;
    ASSERT_EQ(loader_failure(), "");  // (which also clears the stores' temporaries)
    // Counted again so that files the loaders did not remove are not added a second time in the
    // next round.
    leftovers_before = static_cast<int>(temp_leftovers(dir).size());

    // Now and then the service itself starts on what the kills left.
    if (round % 50 == 0 || round == rounds) {
      // With the default 200 rounds this happens after rounds 50, 100, 150 and 200. The service
      // uses the same home, so it reads exactly the files checked above.
      ServiceRun service(home.path(), "service-" + std::to_string(round));
      ASSERT_TRUE(service.ready()) << read_file(home.path() / ("service-" + std::to_string(round) + ".out"));
      const auto devices = http_get(service.url("/api/devices"));
      EXPECT_EQ(devices.status, 200);
      service.child->signal(SIGTERM);
      // Only an end within 20 s is required here, whatever the exit status.
      EXPECT_TRUE(service.child->wait(20s).has_value());
      EXPECT_TRUE(temp_leftovers(dir).empty()) << "the service left cut temporary files in place";
      leftovers_before = static_cast<int>(temp_leftovers(dir).size());
      // The service rewrote config.json with its own values.
      last.erase("config.json");
      // Read after the service has ended, because later rounds compare the whole text to tell
      // whether the writer has replaced the file. Erasing the entry above lets its version count
      // start afresh.
      service_config = read_file(dir / "config.json");
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("kill -9 stores: %d rounds in %.1f s; %d rounds cut between files, %d cut writes left temporaries\n",
              rounds, seconds, mixed_rounds, cut_writes);
  EXPECT_GT(mixed_rounds, 0) << "no kill landed between two saves: the test did not test";
}

// The service killed while its routes save labels and settings, then started
// again on the result.
TEST(StoreCrash, ServiceKilledDuringSavesStartsAgain) {
  TempDir home;
  const fs::path dir = home.path() / ".tessaro";
  HomeOverride home_override(home.path());
  std::mt19937 random(4711);
  std::uniform_int_distribution<int> kill_after_ms(20, 200);
  // The home is shared by all ten rounds, so each service starts on what the previous kill left.
  for (int round = 1; round <= 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string name = "service-" + std::to_string(round);
    ServiceRun service(home.path(), name);
    ASSERT_TRUE(service.ready()) << read_file(home.path() / (name + ".out"));
    std::atomic<bool> stop{false};
    std::thread client([&] {
      // `stop` is looked at only between groups of three requests. Requests that fail once the
      // service is dead do not end the loop.
      for (int i = 0; !stop; ++i) {
        const std::string serial = stores::serial_of(i % stores::PHONES);
        http_request("POST", service.url("/api/devices/" + serial + "/label"), {"Content-Type: application/json"},
                     nlohmann::json({{"label", fmt::format("r{} n{}", round, i)}}).dump());
        http_request("POST", service.url("/api/devices/" + serial + "/label-color"),
                     {"Content-Type: application/json"}, nlohmann::json({{"color", stores::colour_of(i)}}).dump());
        // The value changes with each pass (20000, 20001, ...), so every request carries a new
        // setting to save.
        http_request("POST", service.url("/api/settings"), {"Content-Type: application/json"},
                     nlohmann::json({{"adb_extra_ports", std::to_string(20000 + i)}}).dump());
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(kill_after_ms(random)));
    // The kill comes while the client is still sending; setting `stop` first could let the last
    // save finish undisturbed.
    service.child->signal(SIGKILL);
    service.child->wait(10s);
    stop = true;
    // The thread uses `service`, `stop` and `round` by reference, and the ASSERT below may leave
    // the function. Destroying a thread that was not joined would terminate the test program.
    client.join();
    ASSERT_EQ(loader_failure(), "");
    // config.json is not among the files loader_failure() loads, so this parse is its check within
    // the round.
    for (const char* file : {"labels.json", "label_colors.json", "config.json"}) {
      if (!fs::exists(dir / file)) continue;
      EXPECT_NO_THROW(nlohmann::json::parse(read_file(dir / file))) << file;
    }
  }
  // The tenth kill has no following round, so one more start shows that its files are accepted
  // too.
  ServiceRun last(home.path(), "service-last");
  ASSERT_TRUE(last.ready()) << read_file(home.path() / "service-last.out");
  last.child->signal(SIGTERM);
  EXPECT_TRUE(last.child->wait(20s).has_value());
}

}  // namespace
