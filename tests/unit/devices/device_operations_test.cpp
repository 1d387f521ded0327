// Screen on and off with the check, reboot, screenshot, battery and the
// restart of the adb server, over a scripted adb.
#include <gtest/gtest.h>

#include "devices_test_support.hpp"

namespace tessaro::devices {
namespace {

using test::Call;
using test::exited;

// Each test starts with P1 listed on the default port and polled once, so its record exists. That
// poll also leaves its listings in adb->calls, so a test that counts calls clears them first.
class Operations : public ::testing::Test, public test::ManagerFixture {
 protected:
  void SetUp() override {
    list_phone();
    poll();
  }
  void list_phone() { adb->farm[DEFAULT_ADB_PORT] = {{"P1"}}; }
  std::size_t shells(const std::string& command) const { return adb->matching({"shell", command}).size(); }
};

TEST_F(Operations, ScreenOffChecksTheWakefulness) {
  struct Case {
    std::string name;
    std::vector<std::string> wakefulness;  // answers of the checks in turn
    std::size_t sleep_keys;
    bool screen_on_after;
    const char* logged;
  };
  // screen_off() sends the sleep key, reads the wakefulness and sends a second key only if the
  // answer says Awake. An answer it cannot interpret counts as success. In "stays awake" both
  // checks say Awake: two keys are sent, screen_on stays true and the failure is logged.
  const std::vector<Case> cases{
      {"asleep", {"  mWakefulness=Asleep"}, 1, false, "Schermo spento"},
      {"cannot tell", {""}, 1, false, "Schermo spento"},
      {"second key works", {"mWakefulness=Awake", "mWakefulness=Dozing"}, 2, false, "Schermo spento"},
      {"second check cannot tell", {"mWakefulness=Awake", "error"}, 2, false, "Schermo spento"},
      {"stays awake", {"mWakefulness=Awake", "mWakefulness=Awake"}, 2, true, "Blocco schermo non riuscito"},
  };
  for (const auto& c : cases) {
    // A fresh watch per row keeps the counts apart; four of the rows log the same "Schermo
    // spento".
    test::LogWatch watch;
    adb->calls.clear();
    // Set again for each row, because the row before may have left it false and would hide a
    // missing update.
    record("P1").screen_on = true;
    std::size_t check = 0;
    adb->respond = [&](const Call& call) {
      // The answers are consumed in order. at() throws when they run out, so a check beyond those
      // listed gets no made-up answer.
      if (call.is({"shell", "dumpsys power | grep -m1 mWakefulness="})) return exited(0, c.wakefulness.at(check++));
      return exited(0);
    };
    run([&] { return manager().screen_off("P1"); });
    EXPECT_EQ(shells("input keyevent KEYCODE_SLEEP"), c.sleep_keys) << c.name;
    EXPECT_EQ(record("P1").screen_on, c.screen_on_after) << c.name;
    EXPECT_EQ(watch.count(c.logged, "P1"), 1u) << c.name;
    // The set records the request, not the result: P1 is in it even in the row where the phone
    // stays awake.
    EXPECT_TRUE(SCREEN_OFF_REQUESTED.count("P1")) << c.name;
  }
  EXPECT_EQ(adb->matching({"shell", "dumpsys power | grep -m1 mWakefulness="}).front().timeout,
            std::chrono::seconds(10));

  // Turning the screen on withdraws the earlier request as well as waking the phone.
  run([&] { return manager().screen_on("P1"); });
  EXPECT_FALSE(SCREEN_OFF_REQUESTED.count("P1"));
  EXPECT_TRUE(record("P1").screen_on);
  EXPECT_EQ(shells("input keyevent KEYCODE_WAKEUP"), 1u);
  EXPECT_EQ(log.count("Schermo acceso", "P1"), 1u);
}

TEST_F(Operations, BatteryLevelIsTheNumberAfterTheLastColon) {
  struct Case {
    std::string out;
    int level;
  };
  // In "a: b: 5" the text after the first colon is "b: 5", which is no number; after the last it
  // is 5. Empty output and a word such as "full" both give -1.
  for (const auto& c : std::vector<Case>{{"  level: 87\n", 87}, {"", -1}, {"level: full", -1}, {"a: b: 5", 5}}) {
    adb->respond = [&](const Call&) { return exited(0, c.out); };
    EXPECT_EQ(run([&] { return manager().get_battery("P1"); }), c.level) << c.out;
  }
  // The pipe is part of a single argument, so grep runs in the phone's shell and not on the host.
  EXPECT_EQ(adb->calls.back().command(), (std::vector<std::string>{"shell", "dumpsys battery | grep level"}));
}

TEST_F(Operations, RebootAndScreenshot) {
  run([&] { return manager().reboot("P1"); });
  EXPECT_EQ(adb->calls.back().argv, (std::vector<std::string>{"adb", "-s", "P1", "reboot"}));
  EXPECT_EQ(log.count("Riavvio in corso...", "P1"), 1u);

  struct Case {
    core::ProcessResult result;
    std::optional<std::string> png;
  };
  // The output is not empty, so only the timed_out flag or the exit code can tell that the image
  // is cut short.
  core::ProcessResult timed_out = exited(-1, "\x89PNG partial");
  timed_out.timed_out = true;
  // The length 10 is given explicitly because the data ends in two NUL bytes; without it the
  // string would stop after the first 8. The result must match all ten, so binary output has to
  // pass through unchanged. An empty output or a non-zero exit gives no image.
  const std::vector<Case> cases{{exited(0, std::string("\x89PNG\r\n\x1a\n\0\0", 10)), std::string("\x89PNG\r\n\x1a\n\0\0", 10)},
                                {exited(0, ""), std::nullopt},
                                {exited(1, "\x89PNG"), std::nullopt},
                                {timed_out, std::nullopt}};
  // P1 is now assigned to the server on 5038, and that port is marked as listening. The command
  // must therefore carry -P 5038, which the reboot above did not need.
  SERIAL_PORT["P1"] = 5038;
  listening = {5038};
  for (const auto& c : cases) {
    adb->respond = [&](const Call&) { return c.result; };
    EXPECT_EQ(run([&] { return manager().take_screenshot_raw("P1"); }), c.png);
    EXPECT_EQ(adb->calls.back().argv,
              (std::vector<std::string>{"adb", "-P", "5038", "-s", "P1", "exec-out", "screencap", "-p"}));
    // The port travels in the arguments alone, with nothing added to the environment.
    EXPECT_TRUE(adb->calls.back().env_add.empty());
    EXPECT_EQ(adb->calls.back().timeout, std::chrono::seconds(15));
  }
  // The screenshot does not queue behind the "shell" lock.
  auto guard = manager().get_adb_cmd_lock().try_lock();
  // If the lock were not held here, the screenshot below would prove nothing about waiting for it.
  ASSERT_TRUE(guard);
  adb->respond = [&](const Call&) { return exited(0, "png"); };
  EXPECT_EQ(run([&] { return manager().take_screenshot_raw("P1"); }), "png");
}

TEST_F(Operations, RestartWithoutPhonesWaitsRetriesAndFails) {
  // An empty list means a server that answers without phones. Erasing the port's entry would mean
  // one that does not answer at all.
  adb->farm[DEFAULT_ADB_PORT] = {};
  adb->calls.clear();
  EXPECT_FALSE(run([&] { return manager().restart_adb_server(); }));
  EXPECT_EQ(adb->matching({"kill-server"}).size(), 2u);
  EXPECT_EQ(adb->matching({"start-server"}).size(), 2u);
  // 40 waits per attempt, then one poll of five listings (three plain ones)
  EXPECT_EQ(adb->matching({"devices"}).size(), 2u * 40u + 3u);
  // Both long listings belong to the closing poll; the waiting loop uses plain ones only.
  EXPECT_EQ(adb->matching({"devices", "-l"}).size(), 2u);
  for (const char* waited : {"10", "20", "30", "40"})
    EXPECT_EQ(log.count(std::string("Ancora nessun dispositivo (") + waited + "s)..."), 2u) << waited;
  // The message comes after each of the two attempts, the last one included; the final failure is
  // logged once after them.
  EXPECT_EQ(log.count("Nessun dispositivo dopo il riavvio, riprovo..."), 2u);
  EXPECT_EQ(log.count("Nessun dispositivo rilevato dopo il riavvio ADB"), 1u);
  EXPECT_EQ(log.count("Riavvio daemon ADB richiesto dall'utente"), 1u);
}

// Lets the phone reappear in the listings at the third "adb devices".
class ReappearingPhone : public AdbExecutor {
 public:
  explicit ReappearingPhone(std::shared_ptr<test::FakeAdb> fake) : fake_(std::move(fake)) {}
  awaitable<core::ProcessResult> run(core::ProcessOptions options) override {
    // A long listing ends in "-l", so only plain ones are counted. The farm changes before the
    // call is passed on, so the third plain listing already shows the phone.
    if (options.argv.back() == "devices" && ++plain_listings_ == 3) fake_->farm[DEFAULT_ADB_PORT] = {{"P1"}};
    co_return co_await fake_->run(std::move(options));
  }

 private:
  std::shared_ptr<test::FakeAdb> fake_;
  int plain_listings_ = 0;
};

TEST_F(Operations, RestartComesBackWithThePhones) {
  adb->farm[DEFAULT_ADB_PORT] = {};
  adb->calls.clear();
  AdbManagerHooks hooks;
  hooks.executor = std::make_shared<ReappearingPhone>(adb);
  // Posting to the executor yields without waiting, so the restart's pauses take no real time and
  // other coroutines still get a turn.
  hooks.sleep = [](std::chrono::milliseconds) -> awaitable<void> { co_await boost::asio::post(core::use_awaitable); };
  hooks.collect_keys = [] { return std::vector<std::string>{}; };
  // This test needs its own manager to put the wrapper in front of the fake. The calls still end
  // up in the same adb, so the counts below work as elsewhere.
  AdbManager m(settings, hooks);
  EXPECT_TRUE(run([&] { return m.restart_adb_server(); }));
  // The phone is back during the first attempt, so there is no second kill.
  EXPECT_EQ(adb->matching({"kill-server"}).size(), 1u);
  EXPECT_EQ(m.device("P1")->status, DeviceStatus::ONLINE);
  EXPECT_EQ(log.count("Daemon ADB riavviato, attendo i dispositivi..."), 1u);
  EXPECT_EQ(log.count("Re-enumerazione completata: 1 dispositivi online"), 1u);
  EXPECT_EQ(log.count("Nessun dispositivo dopo il riavvio, riprovo..."), 0u);
}

TEST_F(Operations, RestartGivesUpWhenTheServerWillNotStart) {
  adb->calls.clear();
  // Only start-server fails; kill-server and the rest succeed, so the outcome depends on the start
  // alone.
  adb->respond = [](const Call& c) { return c.is({"start-server"}) ? exited(1, "", "cannot bind") : exited(0); };
  EXPECT_FALSE(run([&] { return manager().restart_adb_server(); }));
  // A failed start uses up an attempt, and the whole restart is given up after the second.
  EXPECT_EQ(adb->matching({"start-server"}).size(), 2u);
  EXPECT_EQ(log.count("Start ADB fallito: cannot bind"), 2u);
  EXPECT_EQ(adb->listings(), 0u);  // no poll after a failed start
}

}  // namespace
}  // namespace tessaro::devices
