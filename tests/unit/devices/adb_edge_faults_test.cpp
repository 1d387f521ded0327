// The adb worker at its edges: a poll that throws, a child whose wait fails,
// ports out of range, key folders, a stop while a real child hangs, and a
// stop while the search for another program's adb blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/steady_timer.hpp>

#include "core/task.hpp"
#include "core/timing.hpp"
#include "devices_test_support.hpp"

namespace tessaro::devices {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Call;
using test::FakePhone;

// Drives AdbManager through failures and early stops, using the shared fixture's fake adb, clock
// and list of listening ports. Tests that need other behaviour build a manager with custom, which
// starts from the fixture's fakes and lets the caller replace single hooks. Two tests construct
// AdbManager with empty hooks to reach the real key search or process executor. The stop tests
// follow one pattern: start work inside run, wait until it is known to be in progress, call stop,
// then join what was spawned before the captured locals go away.
class AdbEdges : public ::testing::Test, public test::ManagerFixture {
 protected:
  // A manager like the fixture's, with some hooks replaced.
  std::unique_ptr<AdbManager> custom(const std::function<void(AdbManagerHooks&)>& change) {
    // The defaults are filled in first and change runs last, so whatever a test sets wins. Several
    // hooks capture this, so the manager must not outlive the fixture.
    AdbManagerHooks hooks;
    hooks.executor = adb;
    hooks.port_listening = [this](int port) -> awaitable<bool> { co_return listening.count(port) > 0; };
    hooks.sleep = [this](std::chrono::milliseconds d) -> awaitable<void> {
      // Only the pauses between polls; the short ones between listings are left out.
      if (d >= 1s) slept.push_back(d.count() / 1000.0);
      // Posting gives the other coroutines a turn without real waiting. Without a suspension here
      // the poll loop could spin and never let the test's own coroutine see the new entry in
      // slept.
      co_await boost::asio::post(core::use_awaitable);
    };
    hooks.wall_clock = [this] { return clock; };
    hooks.executable_exists = [](const std::string&) { return true; };
    hooks.adb_executable_works = [](const std::string&) { return true; };
    hooks.collect_keys = [] { return std::vector<std::string>{}; };
    change(hooks);
    return std::make_unique<AdbManager>(settings, std::move(hooks));
  }

  // Waits in real time, unlike the fixture's sleep hook. It is needed where progress comes from a
  // child process, another thread or a running timer.
  static awaitable<void> real_pause(std::chrono::milliseconds d) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    co_await timer.async_wait(core::use_awaitable);
  }
};

TEST_F(AdbEdges, PollThatThrowsIsLoggedAndBacksOff) {
  // The extra port gives the poll a second server to probe, which is what reaches the throwing
  // hook below.
  settings.adb_extra_ports = "5038";
  settings.poll_interval_s = 3.0;  // (the warning is throttled per text across the process's tests)
  auto m = custom([](AdbManagerHooks& hooks) {
    // The probe of the extra server fails in a way no listing expects.
    hooks.port_listening = [](int) -> awaitable<bool> {
      throw std::runtime_error("sonda rotta");
      // Never reached, but it makes the lambda a coroutine. The exception is then stored and comes
      // out at the caller's co_await, as it would from a real probe.
      co_return false;
    };
  });
  run([&]() -> awaitable<void> {
    co_await m->start();
    while (slept.size() < 5) co_await boost::asio::post(core::use_awaitable);
    co_await m->stop();
  });
  EXPECT_TRUE(log.count("Errore nel polling ADB: sonda rotta") >= 1u);
  // Interval 3 s, doubled per failed poll, capped at 60 s.
  ASSERT_GE(slept.size(), 5u);
  // The first failure already doubles the interval: 3 * 2 = 6, then 12, 24 and 48. The next step
  // would be 96 and is cut to 60. Only the first five pauses are compared, because the loop may
  // add more before stop takes effect.
  EXPECT_EQ(std::vector<double>(slept.begin(), slept.begin() + 5), (std::vector<double>{6, 12, 24, 48, 60}));
  EXPECT_EQ(log.count("ADB non risponde: backoff del polling (prossimo tentativo tra 6s)"), 1u);
}

TEST_F(AdbEdges, FailedWaitForChildIsAnAdbErrorWithTheText) {
  // Neither timed_out nor start_failed is set, so the error text alone has to mark this result as
  // a failure.
  adb->respond = [](const Call&) {
    core::ProcessResult r;  // started, then the wait for it broke
    r.exit_code = -1;
    r.out = "mezza riga";
    r.error = "waitpid: Interrupted system call";
    return r;
  };
  auto result = run([&] { return manager().adb_command(adb_args("shell", "true"), AdbCommandOptions::for_serial("A")); });
  EXPECT_EQ(result.code, -1);
  // The half line already read is dropped, so a caller cannot take partial output for a complete
  // answer.
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "waitpid: Interrupted system call");
  EXPECT_EQ(log.count("Errore ADB: waitpid: Interrupted system call"), 1u);
}

TEST_F(AdbEdges, ExtraPortsOutsideTheTcpRangeAreIgnored) {
  struct Case {
    std::string extra;
    std::vector<int> ports;
  };
  // 65535 is the last valid port and 65536 the first invalid one. The default 5037 stays in front
  // and the accepted extras keep the order in which they were typed.
  for (const auto& c : std::vector<Case>{{"65535,65536,70000,5038", {5037, 65535, 5038}},
                                         {"0, 1, 999999999", {5037, 1}},
                                         {"70573", {5037}}}) {  // 65536 + 5037: as a 16-bit port, 5037 again
    settings.adb_extra_ports = c.extra;
    EXPECT_EQ(manager()._adb_ports(), c.ports) << c.extra;
  }
}

TEST_F(AdbEdges, VendorKeyFoldersAreHandedOnLikeFiles) {
  const fs::path h = home.path();
  fs::create_directories(h / "vendor-keys");
  std::ofstream(h / "single.key") << "k";
  // The list is separated by colons. The folder is passed on as one entry without being expanded,
  // and the missing path in the middle is dropped without ending the walk.
  env.set("ADB_VENDOR_KEYS",
          (h / "vendor-keys").string() + ":" + (h / "missing").string() + ":" + (h / "single.key").string());
  // Empty hooks leave the real key search in place, where custom would have put in one that finds
  // nothing.
  AdbManager m(settings, {});
  EXPECT_EQ(m._collect_adb_keys(), (std::vector<std::string>{(h / "vendor-keys").string(), (h / "single.key").string()}));
}

TEST_F(AdbEdges, MistypedLabellingMembersAreSkippedWithAWarning) {
  // Each file holds one member of the wrong type for A and a good one for B. A bad member must
  // cost only itself, not the rest of its file.
  fs::create_directories(store(""));
  std::ofstream(store("labels.json")) << R"({"A": 5, "B": "Banco 2"})";
  std::ofstream(store("tags.json")) << R"({"A": "vip", "B": ["x"]})";
  std::ofstream(store("label_colors.json")) << R"({"A": [1], "B": "#00ff00"})";
  adb->farm[DEFAULT_ADB_PORT] = {FakePhone("A"), FakePhone("B")};
  poll();
  EXPECT_EQ(record("B").label, "Banco 2");
  EXPECT_EQ(record("B").tags, (std::vector<std::string>{"x"}));
  EXPECT_EQ(record("B").label_color, "#00ff00");
  EXPECT_EQ(record("A").label, "");
  EXPECT_EQ(log.count("labels.json: il valore di A non è un testo: ignorato"), 1u);
  EXPECT_EQ(log.count("tags.json: il valore di A non è un elenco: ignorato"), 1u);
  EXPECT_EQ(log.count("label_colors.json: il valore di A non è un testo: ignorato"), 1u);
}

TEST_F(AdbEdges, StopKillsARunningChildAndFreesItsLock) {
  const fs::path pid_file = home.path() / "child.pid";
  const fs::path script = home.path() / "hanging-adb";
  {
    // The inner scope closes the script before it is run. Linux refuses to execute a file that is
    // still open for writing.
    std::ofstream out(script);
    // The shell writes its own process id, and exec then turns that same process into sleep. The
    // id in the file is therefore the one stop has to kill, with no grandchild left behind.
    out << "#!/bin/sh\necho $$ > '" << pid_file.string() << "'\nexec sleep 30\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  settings.adb_path = script.string();
  AdbManager m(settings, {});  // the real process executor

  AdbResult result;
  int pid = 0;
  run([&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    core::Task command = core::Task::spawn(ex, [&]() -> awaitable<void> {
      result = co_await m.adb_command(adb_args("shell", "true"));
    });
    while (!fs::exists(pid_file) || fs::file_size(pid_file) == 0) co_await real_pause(10ms);
    // The loop above also waits for a size above zero, because the shell creates the file before
    // echo has written the id into it.
    std::ifstream(pid_file) >> pid;
    co_await m.stop();
    // The spawned coroutine writes to result and uses m by reference, so it has to end before
    // either is read or destroyed.
    co_await command.join();
  });
  EXPECT_EQ(result.code, -1);
  EXPECT_EQ(result.err, "adb fermato");
  ASSERT_GT(pid, 0);
  // Signal 0 sends nothing and only asks whether the process exists. An ended child that nobody
  // has waited for still counts as existing, so -1 also shows that it was reaped.
  EXPECT_EQ(::kill(pid, 0), -1) << "the child still runs";
  // The lock must be free again at once. If the killed command had kept it, later shell commands
  // would wait for good.
  EXPECT_TRUE(m.get_adb_cmd_lock(LOCK_SHELL).try_lock().has_value());
}

// Answers forward removals after a pause and lets every other command hang
// until it is cancelled.
class SlowAdb : public AdbExecutor {
 public:
  awaitable<core::ProcessResult> run(core::ProcessOptions options) override {
    // The whole argument list is searched, because --remove comes after options such as -s and the
    // serial.
    const bool removal = std::find(options.argv.begin(), options.argv.end(), "--remove") != options.argv.end();
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, removal ? 100ms : 30s);
    co_await timer.async_wait(core::use_awaitable);
    core::ProcessResult r;
    r.exit_code = 0;
    co_return r;
  }
};

TEST_F(AdbEdges, StopWaitsForForwardRemovalsAndKillsTheRest) {
  auto m = custom([](AdbManagerHooks& hooks) {
    // custom has already set the fixture's executor, and this assignment replaces it before the
    // manager is built.
    hooks.executor = std::make_shared<SlowAdb>();
    hooks.sleep = [](std::chrono::milliseconds d) { return core::sleep(d); };
  });
  AdbResult hanging, removal, queued_removal;
  run([&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    core::Task a = core::Task::spawn(ex, [&]() -> awaitable<void> {
      hanging = co_await m->adb_command(adb_args("shell", "sleep 30"), AdbCommandOptions::for_serial("A"));
    });
    core::Task b = core::Task::spawn(ex, [&]() -> awaitable<void> {
      auto opts = AdbCommandOptions::for_serial("B");
      // A different lock category is needed here: under the default one this removal would queue
      // behind the hanging command and the test would have two queued removals and none in flight.
      opts.priority = LOCK_STATE;  // runs beside the hanging one
      removal = co_await m->adb_command(adb_args("forward", "--remove", "tcp:27183"), opts);
    });
    core::Task c = core::Task::spawn(ex, [&]() -> awaitable<void> {
      // Queued behind the hanging command on the same lock.
      queued_removal = co_await m->adb_command(adb_args("forward", "--remove", "tcp:27184"),
                                               AdbCommandOptions::for_serial("A"));
    });
    // Long enough for the commands to start or queue, yet shorter than the 100 ms a removal takes,
    // so stop finds the one for B still in flight.
    co_await real_pause(20ms);
    co_await m->stop();
    // This has to come before the joins, which would wait for leftover commands and so hide an
    // early return.
    EXPECT_TRUE(a.done() && b.done() && c.done()) << "stop() returned with commands still running";
    co_await a.join();
    co_await b.join();
    co_await c.join();
  });
  EXPECT_EQ(hanging.err, "adb fermato");
  EXPECT_EQ(removal.code, 0);
  // Its lock came free only when the hanging command was killed, so a zero here shows that stop
  // let a waiting removal run and did not just drop it.
  EXPECT_EQ(queued_removal.code, 0);
}

// Like SlowAdb, but the forward of tcp:1 is made at once, and every command
// line is kept.
class RecordingSlowAdb : public SlowAdb {
 public:
  std::vector<std::vector<std::string>> lines;
  awaitable<core::ProcessResult> run(core::ProcessOptions options) override {
    // Recorded before any waiting, so a command that is later killed still leaves its line. The
    // copy is also taken before options is moved on below.
    lines.push_back(options.argv);
    // This matches the argument wherever it stands, so both the creation and the removal of tcp:1
    // are answered at once.
    if (std::find(options.argv.begin(), options.argv.end(), "tcp:1") != options.argv.end()) {
      core::ProcessResult made;
      made.exit_code = 0;
      co_return made;
    }
    core::ProcessResult slow = co_await SlowAdb::run(std::move(options));
    co_return slow;
  }
};

TEST_F(AdbEdges, StopRemovesAForwardWhoseCreationWasCutShort) {
  auto adb_seen = std::make_shared<RecordingSlowAdb>();
  auto m = custom([&](AdbManagerHooks& hooks) {
    hooks.executor = adb_seen;
    hooks.sleep = [](std::chrono::milliseconds d) { return core::sleep(d); };
  });
  run([&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Made and removed as usual: nothing is left of it for stop().
    co_await m->adb_command(adb_args("forward", "tcp:1", "localabstract:x"), AdbCommandOptions::for_serial("A"));
    co_await m->adb_command(adb_args("forward", "--remove", "tcp:1"), AdbCommandOptions::for_serial("A"));
    // Hangs until stop() kills it: the adb server may have made it by then.
    core::Task cut = core::Task::spawn(ex, [&]() -> awaitable<void> {
      co_await m->adb_command(adb_args("forward", "--no-rebind", "tcp:2", "localabstract:y"),
                              AdbCommandOptions::for_serial("B"));
    });
    co_await real_pause(20ms);
    co_await m->stop();
    co_await cut.join();
  });
  // A removal ends with the local address, so comparing the last argument tells the two forwards
  // apart.
  const auto removals_of = [&](const std::string& local) {
    return std::count_if(adb_seen->lines.begin(), adb_seen->lines.end(), [&](const auto& argv) {
      return std::find(argv.begin(), argv.end(), "--remove") != argv.end() && argv.back() == local;
    });
  };
  // The one removal is the test's own. A second would mean that stop still held a forward that had
  // already been taken down.
  EXPECT_EQ(removals_of("tcp:1"), 1);
  ASSERT_EQ(removals_of("tcp:2"), 1);
  const auto& last = adb_seen->lines.back();
  // Only the last five arguments are compared, which leaves out the executable in front. The
  // serial must be B, the phone the cut command was for.
  EXPECT_EQ(std::vector<std::string>(last.end() - 5, last.end()),
            (std::vector<std::string>{"-s", "B", "forward", "--remove", "tcp:2"}));
}

TEST_F(AdbEdges, StopDoesNotWaitForABlockedSearchForAnotherAdb) {
  // Unblocks the search at the end; shared so the detached search thread
  // never touches the test's frame.
  struct Gate {
    // The mutex guards open alone. entered is atomic because the test's coroutine polls it without
    // taking the lock.
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    std::atomic<bool> entered{false};
  };
  auto gate = std::make_shared<Gate>();
  auto m = custom([gate](AdbManagerHooks& hooks) {
    hooks.find_running_adb = [gate](const std::string&) {
      // Set before the wait, so the test knows that the search is under way when it calls stop.
      gate->entered = true;
      std::unique_lock lock(gate->mutex);
      // The predicate covers both a spurious wake-up and a gate that was opened before the wait
      // began.
      gate->cv.wait(lock, [&] { return gate->open; });
      return std::string("/opt/other/adb");
    };
  });
  std::vector<FakePhone> five;
  for (int i = 0; i < 5; ++i) five.push_back({"S" + std::to_string(i)});
  adb->farm[DEFAULT_ADB_PORT] = five;
  run([&]() -> awaitable<void> {
    co_await m->start();
    while (slept.empty()) co_await boost::asio::post(core::use_awaitable);
    adb->farm[DEFAULT_ADB_PORT] = {five[0]};  // a drop of four: the search starts
    while (!gate->entered) co_await real_pause(5ms);
    // The gate is still shut, so stop can return here only if it does not wait for the search.
    co_await m->stop();
  });
  EXPECT_FALSE(m->running());
  EXPECT_EQ(m->adb_executable(), "adb") << "a search ended by stop() must not switch the executable";
  {
    // Changing the flag under the mutex closes the gap between the waiter's check and its sleep,
    // in which the notification would otherwise be lost. The checks above are EXPECTs, so a failed
    // one still lets execution reach this point and free the thread.
    std::lock_guard lock(gate->mutex);
    gate->open = true;
  }
  gate->cv.notify_all();
}

}  // namespace
}  // namespace tessaro::devices
