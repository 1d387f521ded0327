// The adb runner: server ports, the command line, results on failure, the
// lock categories, gone-phone detection and the key environment.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include <fmt/format.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/event.hpp"
#include "core/timing.hpp"
#include "core/task.hpp"
#include "devices/adb_command_line.hpp"
#include "devices_test_support.hpp"

namespace tessaro::devices {
namespace {

namespace fs = std::filesystem;

using test::Call;
using test::exited;

// Checks how AdbManager turns a request into an adb command line, runs it under a lock and reports
// the outcome. Most tests call command, which drives adb_command to its end on the fixture's loop,
// then look at the argument list, timeout or environment that the fake adb recorded. The fake's
// answer is set through respond before the call, and the device records and log show the side
// effects. The lock, port probe and key search tests build their own managers to swap the executor
// or reach the real code.
class AdbRunner : public ::testing::Test, public test::ManagerFixture {
 protected:
  static AdbCommandOptions on_port(int port) {
    AdbCommandOptions opts;
    opts.port = port;
    return opts;
  }
  // The lambda borrows args and opts by reference. That works because run returns only when the
  // coroutine has finished, while both parameters are still alive.
  AdbResult command(std::vector<std::string> args, AdbCommandOptions opts = {}) {
    return run([&]() { return manager().adb_command(args, opts); });
  }
};

TEST_F(AdbRunner, PolledPortsAreTheDefaultThenEachValidExtraOnce) {
  struct Case {
    std::string extra;
    std::vector<int> ports;
  };
  // Spaces are trimmed, while empty fields and words are skipped. 12x is refused as a whole and
  // not read as 12, -5 is dropped, and a repeated 5037 does not appear twice.
  for (const auto& c : std::vector<Case>{{" 5038 ,5038,abc,,5040", {5037, 5038, 5040}},
                                         {"", {5037}},
                                         {"5037, 12x, -5, 6000 ", {5037, 6000}}}) {
    settings.adb_extra_ports = c.extra;
    EXPECT_EQ(manager()._adb_ports(), c.ports) << c.extra;
  }
}

TEST_F(AdbRunner, NonDefaultPortIsPassedOnlyWhileAServerListensThere) {
  // The phone is tied to the server on 5038, but that alone does not put -P on the command line.
  // The port must also be in listening at the time of the call.
  SERIAL_PORT["P1"] = 5038;
  listening = {5038};
  command({"shell", "true"}, AdbCommandOptions::for_serial("P1"));
  EXPECT_EQ(adb->calls.back().argv, (std::vector<std::string>{"adb", "-P", "5038", "-s", "P1", "shell", "true"}));
  EXPECT_EQ(run([&] { return manager().adb_server_args("P1"); }), (std::vector<std::string>{"-P", "5038"}));

  listening.clear();  // the server on 5038 has gone: never start one there
  command({"shell", "true"}, AdbCommandOptions::for_serial("P1"));
  EXPECT_EQ(adb->calls.back().argv, (std::vector<std::string>{"adb", "-s", "P1", "shell", "true"}));
  // adb_server_args follows the same rule as the command line, so code that builds its own adb
  // call does not start a server either.
  EXPECT_TRUE(run([&] { return manager().adb_server_args("P1"); }).empty());

  // An explicit port wins over the phone's; 5037 is never spelled out.
  listening = {5040};
  command({"devices"}, on_port(5040));
  EXPECT_EQ(adb->calls.back().argv, (std::vector<std::string>{"adb", "-P", "5040", "devices"}));
  // Only 5040 is in listening here, and 5037 still goes through, because the default port needs no
  // -P.
  command({"devices"}, on_port(5037));
  EXPECT_EQ(adb->calls.back().argv, (std::vector<std::string>{"adb", "devices"}));
  // A serial with no known port gives no arguments, which leaves adb on its default server.
  EXPECT_TRUE(run([&] { return manager().adb_server_args("unknown"); }).empty());
}

TEST_F(AdbRunner, FailuresComeBackAsResultsAndLogLines) {
  adb->respond = [](const Call& call) {
    core::ProcessResult r;
    // The fake chooses the failure by the last argument: a text ending in hang times out, missing
    // fails to start, and other commands exit with code 3.
    if (call.command().back().ends_with("hang")) {
      r.timed_out = true;
      r.out = "partial";
    } else if (call.command().back() == "missing") {
      r.start_failed = true;
      r.error = "No such file or directory";
    } else {
      // The byte 0xff cannot occur in UTF-8. It should come back as EF BF BD, the encoding of the
      // replacement character.
      r = exited(3, "out\xff", "err");
    }
    return r;
  };
  auto timed_out = command({"shell", "input text 4711 && hang"}, AdbCommandOptions::for_serial("A", 2.5));
  EXPECT_EQ(timed_out.code, -1);
  // The fake did return some output, but a timed-out command must hand back none of it.
  EXPECT_EQ(timed_out.out, "");
  EXPECT_EQ(timed_out.err, "timeout");
  // The limit is given in seconds and reaches the executor in milliseconds: 2.5 becomes 2500.
  EXPECT_EQ(adb->calls.back().timeout, std::chrono::milliseconds(2500));
  EXPECT_EQ(log.count("Timeout comando ADB: adb -s A shell input text *** && hang"), 1u);
  // Text typed on a phone may be private, so the typed number must be missing from the complete
  // log and not just from the timeout line.
  for (const auto& line : log.lines()) EXPECT_EQ(line.message.find("4711"), std::string::npos) << line.message;

  auto not_started = command({"missing"});
  EXPECT_EQ(not_started.code, -1);
  EXPECT_EQ(not_started.err, "No such file or directory");
  EXPECT_EQ(log.count("Errore ADB: No such file or directory"), 1u);

  auto failed = command({"shell", "false"});
  EXPECT_EQ(failed.code, 3);
  EXPECT_EQ(failed.out, "out\xEF\xBF\xBD");  // undecodable bytes replaced
  EXPECT_EQ(failed.err, "err");

  adb->respond = [](const Call&) { return exited(0, "  hello \n"); };
  // shell returns the bare output with the surrounding white space cut off. The pipeline travels
  // as a single argument, so the phone's shell interprets the bar and not the computer's.
  EXPECT_EQ(run([&] { return manager().shell("A", "echo hello | cat"); }), "hello");
  EXPECT_EQ(adb->calls.back().command(), (std::vector<std::string>{"shell", "echo hello | cat"}));
}

TEST_F(AdbRunner, GonePhoneTextsMarkTheRecordDisconnected) {
  struct Case {
    std::string out, err;
    DeviceStatus before, after;
  };
  // The serial is compared without regard to case, and the text may come on either stream. A
  // message that names another phone changes nothing, and a record that is already OFFLINE keeps
  // that status.
  const std::vector<Case> cases{
      {"", "error: device 'ABC123' not found", DeviceStatus::ONLINE, DeviceStatus::DISCONNECTED},
      {"", "error: device abc123 not found", DeviceStatus::UNAUTHORIZED, DeviceStatus::DISCONNECTED},
      {"error: device offline", "", DeviceStatus::ONLINE, DeviceStatus::DISCONNECTED},
      {"", "adb: no devices/emulators found", DeviceStatus::ONLINE, DeviceStatus::DISCONNECTED},
      {"", "error: device 'ABC123' not found", DeviceStatus::OFFLINE, DeviceStatus::OFFLINE},
      {"", "error: device 'OTHER' not found", DeviceStatus::ONLINE, DeviceStatus::ONLINE},
      {"all good", "", DeviceStatus::ONLINE, DeviceStatus::ONLINE},
  };
  // The record has to exist first, since the loop below changes it in place through a reference.
  manager()._upsert_device("abc123", "device", {}, 5037);
  for (const auto& c : cases) {
    DeviceState& r = record("abc123");
    r.status = c.before;
    // Set anew for each case, because an earlier case may have cleared it.
    r.streaming = true;
    adb->respond = [&](const Call&) { return exited(1, c.out, c.err); };
    command({"shell", "x"}, AdbCommandOptions::for_serial("abc123"));
    EXPECT_EQ(r.status, c.after) << c.out << c.err;
    // streaming must be cleared exactly when the status changes: the left side is true only if it
    // survived, the right side only if the status stayed the same.
    EXPECT_EQ(r.streaming, c.after == c.before) << c.out << c.err;
  }
  // Four of the seven cases change the status, and only those may write the line.
  EXPECT_EQ(log.count("Dispositivo segnato offline da ADB", "abc123"), 4u);
}

// A fake adb whose "hold" commands run until the test lets them end.
class HeldAdb : public AdbExecutor {
 public:
  explicit HeldAdb(core::Executor ex) : release(ex) {}
  // A command is listed in started on entry and in finished on leaving, so the two lists can
  // differ in order. max_running keeps the highest number of commands inside at one time.
  awaitable<core::ProcessResult> run(core::ProcessOptions options) override {
    started.push_back(options.argv.back());
    ++running;
    max_running = std::max(max_running, running);
    // rfind with position 0 is a test for the prefix: hold-a waits for the event, quick-b does
    // not.
    if (options.argv.back().rfind("hold", 0) == 0) co_await release.wait();
    --running;
    finished.push_back(options.argv.back());
    co_return exited(0);
  }
  core::AsyncEvent release;
  std::vector<std::string> started, finished;
  int running = 0, max_running = 0;
};

TEST_F(AdbRunner, AHangingPhoneHoldsUpOnlyItsOwnQueue) {
  auto held = std::make_shared<HeldAdb>(io.get_executor());
  AdbManagerHooks hooks;
  hooks.executor = held;
  hooks.collect_keys = [] { return std::vector<std::string>{}; };
  AdbManager m(settings, hooks);

  std::vector<AdbResult> results(5);
  std::chrono::steady_clock::duration other_phone{}, listing{};
  run([&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto hanging = core::Task::spawn(ex, [&]() -> awaitable<void> {
      results[0] = co_await m.adb_command(adb_args("shell", "hold-a"), AdbCommandOptions::for_serial("A"));
    });
    auto behind = core::Task::spawn(ex, [&]() -> awaitable<void> {
      results[1] = co_await m.adb_command(adb_args("shell", "second-a"), AdbCommandOptions::for_serial("A"));
    });
    auto impatient = core::Task::spawn(ex, [&]() -> awaitable<void> {
      auto opts = AdbCommandOptions::for_serial("A");
      opts.lock_timeout = 0.2;
      results[2] = co_await m.adb_command(adb_args("shell", "keyevent-a"), opts);
    });
    co_await core::sleep(std::chrono::milliseconds(20));
    // Another phone, and the adb server's own listing, while A hangs.
    auto t0 = std::chrono::steady_clock::now();
    results[3] = co_await m.adb_command(adb_args("shell", "quick-b"), AdbCommandOptions::for_serial("B"));
    other_phone = std::chrono::steady_clock::now() - t0;
    AdbCommandOptions server;
    server.priority = LOCK_SERVER;
    t0 = std::chrono::steady_clock::now();
    results[4] = co_await m.adb_command(adb_args("devices"), server);
    listing = std::chrono::steady_clock::now() - t0;
    co_await impatient.join();
    EXPECT_EQ(held->finished, (std::vector<std::string>{"quick-b", "devices"}));
    held->release.set();
    co_await hanging.join();
    co_await behind.join();
  });
  EXPECT_LT(other_phone, std::chrono::milliseconds(100));
  EXPECT_LT(listing, std::chrono::milliseconds(100));
  std::printf("while phone A hangs: phone B's command took %.1f ms, a listing %.1f ms\n",
              std::chrono::duration<double, std::milli>(other_phone).count(),
              std::chrono::duration<double, std::milli>(listing).count());
  // Phone A's own commands stay in order, one at a time.
  EXPECT_EQ(held->started, (std::vector<std::string>{"hold-a", "quick-b", "devices", "second-a"}));
  EXPECT_EQ(held->finished, (std::vector<std::string>{"quick-b", "devices", "hold-a", "second-a"}));
  EXPECT_EQ(results[2].code, -1);
  EXPECT_EQ(results[2].err, "adb lock busy");
  for (int i : {0, 1, 3, 4}) EXPECT_EQ(results[i].code, 0) << i;
  EXPECT_EQ(&m.get_adb_cmd_lock("state", "A"), &m.get_adb_cmd_lock("state", "A"));
  EXPECT_NE(&m.get_adb_cmd_lock("state", "A"), &m.get_adb_cmd_lock("shell", "A"));
  EXPECT_NE(&m.get_adb_cmd_lock("shell", "A"), &m.get_adb_cmd_lock("shell", "B"));
}

TEST_F(AdbRunner, AtMostTheCapOfAdbChildrenRunOverTheFarm) {
  auto held = std::make_shared<HeldAdb>(io.get_executor());
  AdbManagerHooks hooks;
  hooks.executor = held;
  hooks.collect_keys = [] { return std::vector<std::string>{}; };
  AdbManager m(settings, hooks);
  ASSERT_EQ(settings.max_concurrent_adb_commands, 16);

  constexpr int COMMANDS = 100;
  int done = 0;
  std::size_t waiting_when_full = 0, running_when_full = 0;
  bool listing_ran = false;
  run([&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<core::Task> tasks;
    for (int i = 0; i < COMMANDS; ++i)
      tasks.push_back(core::Task::spawn(ex, [&, i]() -> awaitable<void> {
        auto r = co_await m.adb_command(adb_args("shell", "hold"), AdbCommandOptions::for_serial(fmt::format("P{}", i)));
        if (r.code == 0) ++done;
      }));
    co_await core::sleep(std::chrono::milliseconds(20));
    running_when_full = static_cast<std::size_t>(held->running);
    waiting_when_full = m.child_cap().waiting();
    // The adb server's own work passes a full cap.
    AdbCommandOptions server;
    server.priority = LOCK_SERVER;
    listing_ran = (co_await m.adb_command(adb_args("devices"), server)).code == 0;
    // A limit lowered while children run takes effect as they end; all finish.
    settings.max_concurrent_adb_commands = 4;
    held->release.set();
    for (auto& t : tasks) co_await t.join();
  });
  EXPECT_EQ(running_when_full, 16u);
  EXPECT_EQ(waiting_when_full, static_cast<std::size_t>(COMMANDS - 16));
  EXPECT_TRUE(listing_ran);
  EXPECT_EQ(done, COMMANDS);
  EXPECT_EQ(m.child_cap().peak(), 16u);
  EXPECT_EQ(held->max_running, 17);  // the 16 phone commands and the listing
  std::printf("100 commands on 100 phones: at most %zu adb children at once (cap 16), %zu queued\n",
              running_when_full, waiting_when_full);
}

// Another PC's phones count against that PC's own cap: commands hanging on a
// PC that stopped answering leave the local farm all of its room.
TEST_F(AdbRunner, AnotherPcsPhonesTakeNoneOfTheLocalFarmsRoom) {
  auto held = std::make_shared<HeldAdb>(io.get_executor());
  AdbManagerHooks hooks;
  hooks.executor = held;
  hooks.collect_keys = [] { return std::vector<std::string>{}; };
  AdbManager m(settings, hooks);
  for (int i = 0; i < 17; ++i) {
    DeviceState remote;
    remote.info.serial = fmt::format("PC-2:emulator-{}", 5554 + 2 * i);
    remote.host = "PC-2";
    m.devices().insert(std::move(remote));
  }
  std::size_t pc_running = 0, pc_waiting = 0, local_running = 0;
  bool local_ran = false;
  run([&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<PhoneSlot> slots;
    for (int i = 0; i < 16; ++i) slots.push_back(co_await m.phone_slot(fmt::format("PC-2:emulator-{}", 5554 + 2 * i)));
    core::Task seventeenth = core::Task::spawn(ex, [&]() -> awaitable<void> {
      PhoneSlot slot = co_await m.phone_slot("PC-2:emulator-5586");
    });
    co_await core::sleep(std::chrono::milliseconds(20));
    pc_running = m.child_cap_for("PC-2:emulator-5554").running();
    pc_waiting = m.child_cap_for("PC-2:emulator-5554").waiting();
    held->release.set();
    // (With a wait limit: sharing the cap, it would wait for the slots above.)
    AdbCommandOptions local = AdbCommandOptions::for_serial("local-1");
    local.lock_timeout = 1.0;
    local_ran = (co_await m.adb_command(adb_args("shell", "true"), local)).code == 0;
    local_running = m.child_cap().running();
    slots.clear();
    co_await seventeenth.join();
  });
  EXPECT_EQ(pc_running, 16u);
  EXPECT_EQ(pc_waiting, 1u);
  EXPECT_TRUE(local_ran) << "the local phone waited for another PC's room";
  EXPECT_EQ(local_running, 0u);
  EXPECT_NE(&m.child_cap_for("PC-2:emulator-5554"), &m.child_cap());
}

TEST_F(AdbRunner, PortProbeTellsAListeningServerFromAClosedPort) {
  // Port 0 lets the system choose a free port, which avoids a clash with a real adb server or
  // another test.
  boost::asio::ip::tcp::acceptor open(io, {boost::asio::ip::address_v4::loopback(), 0});
  const int listening_port = open.local_endpoint().port();
  int closed_port = 0;
  {
    // The acceptor closes at the end of this scope. Its number is then known to have been free a
    // moment ago, with nothing listening on it.
    boost::asio::ip::tcp::acceptor closed(io, {boost::asio::ip::address_v4::loopback(), 0});
    closed_port = closed.local_endpoint().port();
  }
  AdbManager m(settings, {});  // the real probe
  EXPECT_TRUE(run([&] { return m._adb_port_listening(listening_port); }));
  EXPECT_FALSE(run([&] { return m._adb_port_listening(closed_port); }));
}

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "key";
}

TEST_F(AdbRunner, KeyFilesAreCollectedInOrderWithoutDuplicates) {
  const fs::path h = home.path();
  // The fixture's home is still empty, so a key found here would have come from outside the test.
  EXPECT_TRUE(manager()._collect_adb_keys().empty());

  const fs::path sdk = h / "sdk";
  const fs::path tools = h / "tools" / "platform-tools";
  const fs::path appdata = h / "appdata";
  touch(h / ".android" / "adbkey");
  touch(h / ".android" / "adbkey.pub");
  touch(sdk / ".android" / "adbkey");
  touch(sdk / "adbkey.pub");
  touch(h / "vendor.key");
  // The adb file itself is not a key. It makes adb_path point at a real file, whose folder and
  // parent folder are then searched.
  touch(tools / "adb");
  touch(tools / "adbkey");
  touch(h / "tools" / ".android" / "adbkey.pub");
  touch(appdata / "Vendor" / "keys" / "adbkey_vendor");
  touch(appdata / "adbkey_top");
  touch(h / ".hidden" / "deep" / "adbkey");  // "*" does not enter hidden folders
  env.set("ANDROID_SDK_HOME", sdk.string());
  // Only vendor.key adds anything new: the double colon gives an empty entry, gone.key does not
  // exist and .android/adbkey was already found in the home folder.
  env.set("ADB_VENDOR_KEYS", (h / "vendor.key").string() + "::" + (h / "gone.key").string() + ":" +
                                 (h / ".android" / "adbkey").string());
  env.set("APPDATA", appdata.string());
  settings.adb_path = (tools / "adb").string();

  // A file reached by several routes keeps the place of its first find. The order matters because
  // it is handed to adb unchanged.
  const std::vector<std::string> expected{
      (h / ".android" / "adbkey").string(),
      (h / ".android" / "adbkey.pub").string(),
      (sdk / ".android" / "adbkey").string(),
      (sdk / "adbkey.pub").string(),
      (h / "vendor.key").string(),
      (tools / "adbkey").string(),
      (h / "tools" / ".android" / "adbkey.pub").string(),
      // two levels below home: sdk/.android is hidden, tools/platform-tools/adbkey again
      // one level below home: sdk/adbkey.pub again, appdata/adbkey_top new
      (appdata / "adbkey_top").string(),
      // two levels below APPDATA
      (appdata / "Vendor" / "keys" / "adbkey_vendor").string(),
  };
  AdbManager m(settings, {});
  EXPECT_EQ(m._collect_adb_keys(), expected);
  const auto env_add = m._adb_env();
  ASSERT_EQ(env_add.size(), 1u);
  // A find result of 0 means that the value begins with the first two keys, joined by a colon in
  // the order of the search.
  EXPECT_EQ(env_add.at("ADB_VENDOR_KEYS").find(expected[0] + ":" + expected[1]), 0u);
}

TEST_F(AdbRunner, KeySearchIsReusedUntilItIsStaleOrTheClockGoesBack) {
  const fs::path h = home.path();
  // The hook holds this variable by reference, so assigning to it moves the manager's clock
  // without any waiting.
  double clock = 1000.0;
  AdbManagerHooks hooks;
  hooks.wall_clock = [&clock] { return clock; };  // the real key search
  AdbManager m(settings, std::move(hooks));
  // A missing variable and an empty one both come back as an empty string, so the steps below can
  // compare plain text.
  const auto vendor_keys = [&m] {
    const auto env_add = m._adb_env();
    const auto it = env_add.find("ADB_VENDOR_KEYS");
    return it == env_add.end() ? std::string() : it->second;
  };
  const std::string first = (h / ".android" / "adbkey").string();
  const std::string second = (h / "phones" / "adbkey_lab").string();

  // This call does the first search at 1000 and keeps its empty result. Without it the key created
  // next would be found at once.
  EXPECT_EQ(vendor_keys(), "");
  touch(first);
  struct Step {
    double clock;
    std::string expected;
  };
  // The limit itself counts as stale: one second short of KEY_SEARCH_REUSE_S the old result is
  // used, and exactly at it a new search runs. The third step is only one second after that search
  // and reuses it.
  const Step steps[] = {
      {1000.0 + AdbManager::KEY_SEARCH_REUSE_S - 1.0, ""},  // the empty search still holds
      {1000.0 + AdbManager::KEY_SEARCH_REUSE_S, first},
      {1000.0 + AdbManager::KEY_SEARCH_REUSE_S + 1.0, first},
  };
  for (const Step& step : steps) {
    clock = step.clock;
    EXPECT_EQ(vendor_keys(), step.expected) << "at " << step.clock;
  }
  touch(second);
  // The clock has not moved since the last step, so the new file must stay unseen.
  EXPECT_EQ(vendor_keys(), first);
  // The kept search now lies ahead of the clock and its age is negative. A plain check for an age
  // below the limit would go on using it until the clock had caught up.
  clock = 10.0;  // set back: the kept search may be from the future
  EXPECT_EQ(vendor_keys(), first + ":" + second);
}

TEST_F(AdbRunner, ChildEnvironmentGainsVendorKeysOnlyWhenThereAreKeys) {
  command({"version"});
  EXPECT_TRUE(adb->calls.back().env_add.empty());
  // keys stands for what the fixture's key search finds. The next command must pick up the change
  // although the manager is the same one.
  keys = {"/k/adbkey", "/k/adbkey.pub"};
  command({"version"});
  EXPECT_EQ(adb->calls.back().env_add,
            (std::map<std::string, std::string>{{"ADB_VENDOR_KEYS", "/k/adbkey:/k/adbkey.pub"}}));
}

}  // namespace
}  // namespace tessaro::devices
