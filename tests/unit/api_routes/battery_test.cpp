// Battery reads: what is taken from `dumpsys battery`, which phone is read
// when, that a read waits while the runner is busy, and how the record
// shows a value that is fresh, old or from before a failed read.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "devices/battery_monitor.hpp"
#include "route_fixture.hpp"

namespace tessaro::devices {
namespace {

using namespace std::chrono_literals;

// The service state as phones print it (Android 13, Samsung-like extras).
const char* const PHONE_OUTPUT =
    "Current Battery Service state:\n  AC powered: false\n  USB powered: true\n  Wireless powered: false\n"
    "  Max charging current: 500000\n  Max charging voltage: 5000000\n  Charge counter: 2750000\n"
    "  status: 2\n  health: 2\n  present: true\n  level: 87\n  scale: 100\n  voltage: 4215\n"
    "  temperature: 312\n  technology: Li-ion\n";

// Checks the parser on whole outputs. A reading counts only when a line carries the exact key and
// a usable value, and the two fields are judged separately. Temperature arrives in tenths of a
// degree, so 312 becomes 31.2 and -45 becomes -4.5.
TEST(DumpsysBattery, LevelAndTemperatureFromTheServiceLines) {
  struct Case {
    std::string output;
    std::optional<int> level;
    std::optional<double> temperature;
  };
  // The rejected rows each guard one rule: 101 is above the accepted level range, "abc" is no
  // number, "Max charging level: 3" merely ends in the wanted key, and "battery level 40" has no
  // colon. The "\r\n" row shows that a trailing carriage return must not spoil the value.
  const Case cases[] = {
      {PHONE_OUTPUT, 87, 31.2},
      {"Current Battery Service state:\r\n  level: 5\r\n  temperature: -45\r\n", 5, -4.5},
      {"  level: 101\n  temperature: abc\n", std::nullopt, std::nullopt},
      {"  Max charging level: 3\n  battery level 40\n", std::nullopt, std::nullopt},
      {"Can't find service: battery\n", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    const auto reading = parse_dumpsys_battery(c.output);
    EXPECT_EQ(reading.level, c.level);
    // Presence is compared first because the next line dereferences both optionals; a mismatch
    // ends the test here.
    ASSERT_EQ(reading.temperature_c.has_value(), c.temperature.has_value());
    if (c.temperature) EXPECT_DOUBLE_EQ(*reading.temperature_c, *c.temperature);
  }
}

// adb that answers dumpsys battery per phone and counts the reads.
class BatteryAdb : public AdbExecutor {
 public:
  core::awaitable<core::ProcessResult> run(core::ProcessOptions options) override {
    core::ProcessResult result;
    const auto& argv = options.argv;
    auto s = std::find(argv.begin(), argv.end(), "-s");
    const std::string serial = s != argv.end() && s + 1 != argv.end() ? *(s + 1) : "";
    // Recorded before the outcome is decided, so failed reads count too and the vector keeps the
    // order in which phones were asked.
    reads.push_back(serial);
    result.exit_code = failing.count(serial) ? 1 : 0;
    result.out = result.exit_code == 0 ? PHONE_OUTPUT : "";
    co_return result;
  }
  std::vector<std::string> reads;
  std::set<std::string> failing;
};

class BatteryMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the manager is built, so that a path it derives from HOME falls in the temporary
    // directory.
    env_.set("HOME", home_.path().string());
    auto hooks = web::testing::quiet_adb_hooks();
    hooks.executor = adb_exec_;
    adb_ = std::make_unique<AdbManager>(settings_, hooks);
    for (const auto& [serial, status] : {std::pair{"a", DeviceStatus::ONLINE}, std::pair{"b", DeviceStatus::OFFLINE},
                                         std::pair{"c", DeviceStatus::ONLINE}}) {
      DeviceState record;
      record.info.serial = serial;
      record.status = status;
      adb_->devices().insert(std::move(record));
    }
    BatteryMonitor::Hooks hooks_m;
    // The monitor takes its time from clock_, so a test makes a read due by adding seconds instead
    // of sleeping.
    hooks_m.monotonic = [this] { return clock_; };
    monitor_ = std::make_unique<BatteryMonitor>(*adb_, hooks_m);
  }
  bool read_next() { return run(monitor_->read_next()); }
  // Drives one coroutine to its end on the calling thread; get() then returns its result or
  // rethrows its exception.
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    auto done = boost::asio::co_spawn(io_, std::move(work), boost::asio::use_future);
    // A finished run() leaves the context stopped. Without the restart, the second call would
    // return at once and get() would wait forever.
    io_.restart();
    io_.run();
    return done.get();
  }
  // The serial must be one inserted by SetUp, since the pointer is dereferenced unchecked.
  DeviceState& phone(const char* serial) { return *adb_->get_device(serial); }

  test_support::TempDir home_{"tessaro-battery-"};
  test_support::ScopedEnv env_;
  boost::asio::io_context io_;
  config::AppSettings settings_;
  std::shared_ptr<BatteryAdb> adb_exec_ = std::make_shared<BatteryAdb>();
  std::unique_ptr<AdbManager> adb_;
  std::unique_ptr<BatteryMonitor> monitor_;
  double clock_ = 1000.0;
};

TEST_F(BatteryMonitorTest, EachOnlinePhoneIsReadOnceAMinuteOneAtATime) {
  EXPECT_TRUE(read_next());
  EXPECT_TRUE(read_next());
  EXPECT_FALSE(read_next());  // both online phones read, none due
  EXPECT_EQ(adb_exec_->reads, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(phone("a").battery_level, 87);
  EXPECT_DOUBLE_EQ(*phone("a").battery_temperature, 31.2);
  // The offline phone was skipped, so its level still holds the unread value -1.
  EXPECT_EQ(phone("b").battery_level, -1);

  clock_ += 59;
  EXPECT_FALSE(read_next());
  // 59 + 1 = 60 s since the reads: the interval's bound is inclusive.
  clock_ += 1;
  EXPECT_TRUE(read_next());
  EXPECT_TRUE(read_next());
  EXPECT_EQ(adb_exec_->reads.size(), 4u);
}

TEST_F(BatteryMonitorTest, NoReadStartsWhileThePhonesQueueOrEveryAdbChildIsTaken) {
  auto guard = adb_->get_adb_cmd_lock(LOCK_SHELL, "a").try_lock();
  ASSERT_TRUE(guard);
  EXPECT_FALSE(read_next());
  EXPECT_TRUE(adb_exec_->reads.empty());
  guard->unlock();
  // Another phone's queue is no reason to wait.
  auto other = adb_->get_adb_cmd_lock(LOCK_SHELL, "c").try_lock();
  EXPECT_TRUE(read_next());
  EXPECT_EQ(adb_exec_->reads, (std::vector<std::string>{"a"}));
}

TEST_F(BatteryMonitorTest, TheRecordShowsWhenItsValueIsStale) {
  ASSERT_TRUE(read_next());  // phone a
  auto json = phone("a").to_dict();
  EXPECT_EQ(json["battery_level"], 87);
  EXPECT_DOUBLE_EQ(json["battery_temperature"].get<double>(), 31.2);
  EXPECT_EQ(json["battery_stale"], false);

  // Staleness by age is measured on wall time, not clock_, so the stamp itself is moved one second
  // past the limit.
  phone("a").battery_read_at -= BATTERY_STALE_AFTER_S + 1;
  EXPECT_EQ(phone("a").to_dict()["battery_stale"], true);

  // A failed read keeps the last value and marks it stale.
  phone("a").battery_read_at = wall_time_now();
  // The stamp was just renewed, so only the failed read can explain the stale flag checked below.
  adb_exec_->failing.insert("a");
  clock_ += 60;
  // True means that a read was made, not that it succeeded: this one exits with 1.
  ASSERT_TRUE(read_next());  // a again, oldest
  ASSERT_TRUE(read_next());  // then c
  json = phone("a").to_dict();
  EXPECT_EQ(json["battery_level"], 87);
  EXPECT_EQ(json["battery_stale"], true);
  EXPECT_EQ(phone("c").to_dict()["battery_stale"], false);
}

}  // namespace
}  // namespace tessaro::devices
