// BulkActionRunner over a scripted adb: the selection rule, the results and
// log lines of installs, pushes and commands, the shared bound on phones in
// progress, and the per-phone progress events.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "bulk_fixture.hpp"
#include "core/timing.hpp"

namespace tessaro::automation {
namespace {

using devices::DeviceStatus;
using test::Call;
using test::exited;

// Adds a real APK file, a log watch and a runner built on first use to the shared fixture, so each
// test can pick its own bound.
class BulkRunner : public ::testing::Test, public test::BulkFixture {
 protected:
  BulkRunner() {
    apk = home.path() / "app.apk";
    // The file has to exist, because install_apk checks for it before it starts any command. Its
    // content does not matter to the scripted adb.
    std::ofstream(apk) << "PK";
  }
  // The bound counts only on the first call in a test; later calls return the same runner whatever
  // they pass. A test that needs another bound must ask for it before anything else calls
  // runner().
  BulkActionRunner& runner(std::size_t bound = 6) {
    if (!runner_) runner_ = std::make_unique<BulkActionRunner>(*manager, bound);
    return *runner_;
  }
  std::string apk_path() const { return apk.string(); }

  std::filesystem::path apk;
  devices::test::LogWatch log;

 private:
  // Declared last, so it is destroyed first, before the log watch and before the base's manager
  // that it refers to.
  std::unique_ptr<BulkActionRunner> runner_;
};

TEST_F(BulkRunner, SelectionTakesSelectedOnlinePhonesElseEveryOnlineOne) {
  struct Case {
    std::string name;
    std::vector<std::pair<DeviceStatus, bool>> phones;  // A, B, C, D: status, selected
    std::vector<std::string> targets;
  };
  const auto on = DeviceStatus::ONLINE;
  // A selected phone narrows the targets only if it is online. In the third case the one selected
  // phone is offline, so the choice falls back to every online phone; in the last, C is the only
  // one both selected and online.
  const std::vector<Case> cases{
      {"B selected", {{on, false}, {on, true}, {on, false}, {DeviceStatus::OFFLINE, false}}, {"B"}},
      {"none selected", {{on, false}, {on, false}, {on, false}, {DeviceStatus::OFFLINE, false}}, {"A", "B", "C"}},
      {"selected phone offline", {{on, false}, {on, false}, {on, false}, {DeviceStatus::OFFLINE, true}},
       {"A", "B", "C"}},
      {"selected unauthorized and online",
       {{DeviceStatus::UNAUTHORIZED, true}, {on, false}, {on, true}, {DeviceStatus::DISCONNECTED, true}},
       {"C"}},
  };
  for (const auto& c : cases) {
    // Starts each case with no phones, so selections from the case before do not carry over.
    manager->devices() = devices::DeviceMap();
    const char* names[] = {"A", "B", "C", "D"};
    for (std::size_t i = 0; i < c.phones.size(); ++i) add_phone(names[i], c.phones[i].first, c.phones[i].second);
    EXPECT_EQ(runner().select_targets(), c.targets) << c.name;
    adb->calls.clear();
    // Checks the same rule from the outside: the phones that really get the wake command must be
    // those select_targets named.
    run(runner().wake_all());
    std::vector<std::string> woken;
    for (const Call& call : adb->matching({"shell", "input keyevent KEYCODE_WAKEUP"})) woken.push_back(call.serial());
    // The phones are handled concurrently, so the order of their commands is not part of the rule.
    std::sort(woken.begin(), woken.end());
    EXPECT_EQ(woken, c.targets) << c.name;
  }
  // An explicit list is taken as it is, even for a serial the manager has no record of.
  EXPECT_EQ(runner().select_targets({"X"}), std::vector<std::string>{"X"});
}

TEST_F(BulkRunner, InstallResultPerPhone) {
  struct Case {
    std::string serial;
    core::ProcessResult answer;
    std::string result;
  };
  // Exit code 0 without "Success" still counts as a failure and reports the trimmed stdout. When
  // stderr has text, that is preferred to stdout, and when both are blank a fixed text stands in.
  const std::vector<Case> cases{
      {"ok", exited(0, "Performing Streamed Install\nSuccess\n"), "ok"},
      {"no-success", exited(0, "  Performing Streamed Install  \n"), "Performing Streamed Install"},
      {"error-text", exited(1, "Performing\n", "  adb: failed to install: Failure [INSTALL_FAILED_OLDER_SDK]\n"),
       "adb: failed to install: Failure [INSTALL_FAILED_OLDER_SDK]"},
      {"silent", exited(1, " \n", "\n"), "errore sconosciuto"},
  };
  std::map<std::string, core::ProcessResult> answers;
  for (const auto& c : cases) {
    add_phone(c.serial);
    answers[c.serial] = c.answer;
  }
  adb->respond = [&](const Call& call) { return answers.at(call.serial()); };
  int callbacks = 0;
  // The empty target list means "use the selection rule", which gives all four phones here.
  BulkProgress progress = run(runner().install_apk(apk_path(), {}, [&](const BulkProgress&) { ++callbacks; }));

  EXPECT_EQ(progress.total(), cases.size());
  EXPECT_EQ(progress.completed(), cases.size());
  EXPECT_EQ(callbacks, static_cast<int>(cases.size()));
  // Results come in the order the phones finished, so they are copied into a map for lookup by
  // serial.
  std::map<std::string, std::string> results(progress.results().begin(), progress.results().end());
  for (const auto& c : cases) {
    EXPECT_EQ(results[c.serial], c.result) << c.serial;
    EXPECT_EQ(log.count("Installazione in corso...", c.serial), 1u) << c.serial;
    if (c.result == "ok")
      EXPECT_EQ(log.count("APK installato", c.serial), 1u);
    else
      EXPECT_EQ(log.count("Installazione fallita: " + c.result, c.serial), 1u) << c.serial;
  }
  EXPECT_EQ(log.count("Installazione APK su 4 dispositivi: " + apk_path()), 1u);
  for (const Call& call : adb->commands("install")) {
    EXPECT_EQ(call.command(), (std::vector<std::string>{"install", "-r", "-d", apk_path()}));
    EXPECT_EQ(call.timeout, std::chrono::seconds(120));
  }
  EXPECT_EQ(progress.to_dict()["progress"], 100.0);
}

TEST_F(BulkRunner, MissingApkRunsNothing) {
  add_phone("A");
  add_phone("B");
  const std::string missing = (home.path() / "nope.apk").string();
  BulkProgress progress = run(runner().install_apk(missing));
  // The total still counts both targets although nothing ran, so a caller sees 0 of 2 and not an
  // empty operation.
  EXPECT_EQ(progress.to_dict().dump(), R"({"total":2,"completed":0,"progress":0.0,"results":{}})");
  EXPECT_EQ(log.count("File APK non trovato: " + missing), 1u);
  EXPECT_TRUE(adb->commands("install").empty());
  // A folder is no APK either.
  BulkProgress folder = run(runner().install_apk(home.path().string()));
  EXPECT_EQ(folder.completed(), 0u);
  EXPECT_TRUE(adb->commands("install").empty());
}

TEST_F(BulkRunner, NoTargetsGiveAnEmptyAnswer) {
  add_phone("gone", DeviceStatus::OFFLINE, true);
  EXPECT_EQ(run(runner().install_apk(apk_path())).to_dict().dump(),
            R"({"total":0,"completed":0,"progress":0.0,"results":{}})");
  EXPECT_EQ(run(runner().push_file(apk_path())).to_dict()["total"], 0);
  EXPECT_EQ(run(runner().run_shell("id")).dump(),
            R"({"total":0,"completed":0,"progress":0.0,"results":{},"outputs":{}})");
  EXPECT_TRUE(adb->calls.empty());
}

TEST_F(BulkRunner, TenPhonesWithBoundSixNeverRunMoreThanSixAndDoOverlap) {
  for (int i = 0; i < 10; ++i) add_phone("P" + std::to_string(i));
  // The delay keeps commands open long enough to overlap. With ten phones and six permits the peak
  // must be exactly 6: more would break the bound, fewer would mean the phones wait without need.
  adb->delay = std::chrono::milliseconds(30);
  adb->respond = [](const Call&) { return exited(0, "Success\n"); };
  std::vector<BulkPhoneEvent> events;
  runner(6).set_observer([&](const BulkPhoneEvent& e) { events.push_back(e); });
  BulkProgress progress = run(runner().install_apk(apk_path()));
  EXPECT_EQ(progress.completed(), 10u);
  EXPECT_EQ(adb->most_in_flight, 6);
  // Each permit must be back after the operation, or later ones would run with a smaller bound.
  EXPECT_EQ(runner().available_permits(), 6u);

  // Every phone: queued, then running, then ok; "completed" counts up to 10.
  std::map<std::string, std::vector<std::string>> steps;
  // Events of different phones interleave, so they are grouped by serial before their order is
  // checked.
  for (const auto& e : events) {
    steps[e.serial].push_back(bulk_phone_state_text(e.state));
    EXPECT_EQ(e.operation, "install_apk");
    EXPECT_EQ(e.total, 10u);
    EXPECT_EQ(e.operation_id, events.front().operation_id);
  }
  for (const auto& [serial, seen] : steps) EXPECT_EQ(seen, (std::vector<std::string>{"queued", "running", "ok"})) << serial;
  EXPECT_EQ(events.back().completed, 10u);
  // Looks only at the start of the text, since the operation id that follows is not a fixed value.
  EXPECT_EQ(events.back().to_json().dump().rfind(R"({"type":"bulk_progress","operation_id":)", 0), 0u);

  // Two operations at once share the permits.
  adb->most_in_flight = 0;
  std::vector<std::string> half_a, half_b;
  // P0 to P4 go to the push and P5 to P9 to the install. Each half alone stays under the bound, so
  // with separate permits up to 10 commands could run at once; the peak of 6 shows that they
  // share.
  for (int i = 0; i < 10; ++i) (i < 5 ? half_a : half_b).push_back("P" + std::to_string(i));
  // The coroutine uses the lambda's captures. The lambda is a temporary that lives until run() has
  // returned, so the captures stay valid for as long as the work goes on.
  run([&]() -> awaitable<int> {
    std::vector<std::function<awaitable<void>()>> both{
        [&]() -> awaitable<void> { co_await runner().push_file(apk_path(), "/sdcard/", half_a); },
        [&]() -> awaitable<void> { co_await runner().install_apk(apk_path(), half_b); }};
    co_await core::gather(std::move(both));
    co_return 0;
  }());
  EXPECT_EQ(adb->most_in_flight, 6);
}

TEST_F(BulkRunner, ShellAnswersWholeOutputAndLogsItsStart) {
  add_phone("A");
  add_phone("B");
  const std::string longer(150, 'x');
  const std::string output = longer + std::string(40, 'y') + "\xC3\xA8" + std::string(60, 'z');  // 251 characters
  adb->respond = [&](const Call& call) { return exited(0, call.serial() == "A" ? "\n" + output + "\n" : "short"); };
  nlohmann::ordered_json answer = run(runner().run_shell("getprop ro.x"));
  EXPECT_EQ(answer["outputs"]["A"], output);
  EXPECT_EQ(answer["outputs"]["B"], "short");
  EXPECT_EQ(answer["results"]["A"], "ok");
  EXPECT_EQ(log.count("Esecuzione comando su 2 dispositivi: getprop ro.x"), 1u);
  // The first 200 characters: the two-byte "è" counts as one.
  EXPECT_EQ(log.count("Output: " + longer + std::string(40, 'y') + "\xC3\xA8" + std::string(9, 'z'), "A"), 1u);
  EXPECT_EQ(log.count("Output: short", "B"), 1u);
  EXPECT_EQ(adb->matching({"shell", "getprop ro.x"}).front().timeout, std::chrono::seconds(8));
}

TEST_F(BulkRunner, PushReportsErrorTextOrErrore) {
  add_phone("ok");
  add_phone("said");
  add_phone("mute");
  adb->respond = [](const Call& call) {
    if (call.serial() == "said") return exited(1, "", " adb: error: remote No space left on device\n");
    // Text on stdout is not used as the reason for a failed push, so this phone gets the fixed
    // "errore".
    if (call.serial() == "mute") return exited(1, "something on stdout");
    return exited(0, "1 file pushed");
  };
  // Nothing in the test creates this file: the scripted adb answers without reading it, and the
  // push goes out all the same.
  BulkProgress progress = run(runner().push_file("/tmp/x_file", "/sdcard/Download/"));
  std::map<std::string, std::string> results(progress.results().begin(), progress.results().end());
  EXPECT_EQ(results["ok"], "ok");
  EXPECT_EQ(results["said"], "adb: error: remote No space left on device");
  EXPECT_EQ(results["mute"], "errore");
  EXPECT_EQ(log.count("Push file su 3 dispositivi: /tmp/x_file \u2192 /sdcard/Download/"), 1u);
  EXPECT_EQ(log.count("File trasferito", "ok"), 1u);
  EXPECT_EQ(log.count("Push fallito: errore", "mute"), 1u);
  EXPECT_EQ(adb->commands("push").front().command(),
            (std::vector<std::string>{"push", "/tmp/x_file", "/sdcard/Download/"}));
}

TEST_F(BulkRunner, RebootWakeSleepTakeNoPermitAndLog) {
  for (const char* s : {"A", "B", "C"}) add_phone(s);
  adb->delay = std::chrono::milliseconds(50);
  // An install holds the only permit while the reboots start.
  int reboots_beside_install = 0;
  adb->on_start = [&](const Call& call) {
    if (call.is({"reboot"}) && !adb->commands("install").empty() && runner().available_permits() == 0)
      ++reboots_beside_install;
  };
  adb->respond = [](const Call&) { return exited(0, "Success\n"); };
  const std::vector<std::string> only_a{"A"};
  // Called before the work starts so that this call fixes the bound at 1; the plain runner() calls
  // inside the lambdas then get this same runner.
  runner(1);
  run([&]() -> awaitable<int> {
    // The install is limited to A while the reboot goes to all three phones, hence one install
    // beside three reboots.
    std::vector<std::function<awaitable<void>()>> both{
        [&]() -> awaitable<void> { co_await runner().install_apk(apk_path(), only_a); },
        [&]() -> awaitable<void> { co_await runner().reboot_all(); }};
    co_await core::gather(std::move(both));
    co_return 0;
  }());
  EXPECT_EQ(adb->matching({"reboot"}).size(), 3u);
  EXPECT_GE(reboots_beside_install, 1);
  EXPECT_EQ(log.count("Riavvio di 3 dispositivi"), 1u);
  run(runner().sleep_all());
  EXPECT_EQ(adb->matching({"shell", "input keyevent KEYCODE_SLEEP"}).size(), 3u);
}

TEST_F(BulkRunner, ShutdownEndsRunningWorkAndRefusesMore) {
  add_phone("A");
  add_phone("B");
  // Far longer than the test should last, so the install can only end early by being stopped.
  adb->delay = std::chrono::milliseconds(5000);
  BulkActionRunner& bulk = runner(1);
  // Stays empty unless install_apk returns, which tells an operation that ended with an answer
  // from one that was simply dropped.
  std::optional<BulkProgress> answered;
  run([&]() -> awaitable<int> {
    auto executor = co_await boost::asio::this_coro::executor;
    core::Task install = core::Task::spawn(executor, [&]() -> awaitable<void> {
      answered = co_await bulk.install_apk(apk_path());
    });
    // Gives the install 20 ms to get its first command under way. With one permit for two phones,
    // shutdown then meets one phone at work and one still waiting.
    boost::asio::steady_timer pause(executor, std::chrono::milliseconds(20));
    co_await pause.async_wait(boost::asio::use_awaitable);
    co_await bulk.shutdown();
    // The limit of one second is well under the 5 second command, so the join cannot succeed just
    // by waiting the command out.
    co_await install.join(std::chrono::seconds(1));
    co_return 0;
  }());
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->completed(), 0u);
  // The permit held by the interrupted phone must come back too.
  EXPECT_EQ(bulk.available_permits(), 1u);
  // After shutdown the runner still answers, but no phone is completed.
  EXPECT_EQ(run(bulk.install_apk(apk_path())).completed(), 0u);
}

TEST(RemotePath, OnlySdcardAndLocalTmpWithoutDotDot) {
  struct Case {
    const char* path;
    bool allowed;
  };
  // The slash belongs to the permitted prefix, which is why "/sdcard" and "/data/local/tmpx/"
  // fail. Two dots are refused anywhere in the text, even inside a name such as "a..b".
  for (const auto& c : std::vector<Case>{{"/sdcard/", true},
                                         {"/sdcard/Download/", true},
                                         {"/data/local/tmp/x.bin", true},
                                         {"/sdcard", false},
                                         {"/system/", false},
                                         {"/sdcard/../data/", false},
                                         {"/sdcard/a..b", false},
                                         {"sdcard/", false},
                                         {"/data/local/tmpx/", false},
                                         {"", false}})
    EXPECT_EQ(remote_path_allowed(c.path), c.allowed) << c.path;
}

TEST(BulkProgressRecord, ProgressRoundsToOneDecimal) {
  BulkProgress three(3);
  EXPECT_EQ(three.to_dict()["progress"], 0.0);
  three.report("A", "ok");
  // One of three is 33.33 percent, which is given as 33.3.
  EXPECT_EQ(three.to_dict().dump(), R"({"total":3,"completed":1,"progress":33.3,"results":{"A":"ok"}})");
  three.report("C", "boom");
  three.report("B", "ok");
  // Results keep the order of the reports, A, C, B, and are not sorted by serial.
  EXPECT_EQ(three.to_dict().dump(),
            R"({"total":3,"completed":3,"progress":100.0,"results":{"A":"ok","C":"boom","B":"ok"}})");
  // A total of zero must give 0.0 and not divide by it.
  EXPECT_EQ(BulkProgress(0).progress_pct(), 0.0);
}

}  // namespace
}  // namespace tessaro::automation
