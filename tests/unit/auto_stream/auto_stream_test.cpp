// The supervisor's rules, one pass at a time and as a loop, against a fake
// stream manager that records what it was asked to do.
#include "web/auto_stream.hpp"

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/event.hpp"
#include "devices/device_state.hpp"
#include "logging/log_manager.hpp"

// The case tables name only the fields that differ from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tessaro::web {
namespace {

using devices::DeviceState;
using devices::DeviceStatus;
using Session = StreamControl::Session;

class FakeStreams : public StreamControl {
 public:
  std::map<std::string, Session> sessions;
  std::map<std::string, std::string> start_failure;  // serial -> failure text
  std::vector<std::string> calls;                    // "start S" / "stop S"
  bool throw_on_lookup = false;
  // When set, a start parks here until the event is set.
  core::AsyncEvent* start_gate = nullptr;

  Session session(const std::string& serial) const override {
    if (throw_on_lookup) throw std::runtime_error("mappa rotta");
    auto it = sessions.find(serial);
    return it == sessions.end() ? Session::none : it->second;
  }
  core::awaitable<std::optional<std::string>> start(std::string serial) override {
    calls.push_back("start " + serial);
    if (start_gate) co_await start_gate->wait();
    auto failure = start_failure.find(serial);
    if (failure != start_failure.end()) co_return failure->second;
    sessions[serial] = Session::alive;
    co_return std::nullopt;
  }
  core::awaitable<void> stop(std::string serial) override {
    calls.push_back("stop " + serial);
    sessions.erase(serial);
    co_return;
  }
};

void run(boost::asio::io_context& io, core::awaitable<void> work) {
  boost::asio::co_spawn(io, std::move(work), boost::asio::detached);
  io.run();
  io.restart();
}

DeviceState& add_phone(devices::DeviceMap& map, const std::string& serial, DeviceStatus status) {
  DeviceState record;
  record.info.serial = serial;
  record.status = status;
  return map.insert(std::move(record));
}

// The messages logged for `serial` (each test case uses its own serial, so
// that earlier cases and the 30-second throttle cannot interfere).
std::vector<std::string> messages_for(const std::string& serial) {
  std::vector<std::string> found;
  for (const auto& entry : logs().history(0))
    if (entry.value("serial", "") == serial) found.push_back(entry.value("message", ""));
  return found;
}

TEST(StreamBackoff, DoublesFromTwoSecondsUpToTwoMinutes) {
  const std::vector<std::pair<int, double>> table = {
      {0, 0.0}, {1, 2.0}, {2, 4.0}, {3, 8.0}, {4, 16.0}, {5, 32.0}, {6, 64.0}, {7, 120.0}, {8, 120.0}, {1000, 120.0}};
  for (const auto& [failures, wait] : table) EXPECT_EQ(stream_backoff_s(failures), wait) << failures << " failures";
}

struct RuleCase {
  std::string serial;
  DeviceStatus status = DeviceStatus::ONLINE;
  bool streaming = false;
  bool played = false;
  bool skipped = false;
  int failures = 0;
  double next_attempt = 0.0;
  std::optional<Session> session;
  std::optional<std::string> start_failure;
  bool native_open = false;
  bool video_stopped = false;
  // Expected afterwards.
  bool want_streaming = false;
  int want_failures = 0;
  double want_next_attempt = 0.0;
  std::vector<std::string> want_calls;
  std::vector<std::string> want_messages;
};

TEST(AutoStreamPass, AppliesEachRuleToOnePhone) {
  constexpr double now = 1000.0;
  const auto off = DeviceStatus::OFFLINE;
  const std::vector<RuleCase> cases = {
      {.serial = "starts",
       .want_streaming = true,
       .want_calls = {"start starts"},
       .want_messages = {"Avvio stream...", "Stream attivo"}},
      {.serial = "waits-for-backoff", .failures = 2, .next_attempt = now + 0.5, .want_failures = 2,
       .want_next_attempt = now + 0.5},
      {.serial = "backoff-over-resets", .failures = 3, .next_attempt = now - 0.5, .want_streaming = true,
       .want_calls = {"start backoff-over-resets"}, .want_messages = {"Avvio stream...", "Stream attivo"}},
      {.serial = "start-fails", .failures = 2, .start_failure = "boom", .want_failures = 3,
       .want_next_attempt = now + 8, .want_calls = {"start start-fails"},
       .want_messages = {"Avvio stream...", "Errore avvio stream: boom"}},
      // A dead session is stopped and counted; its 2-second wait keeps the
      // restart for the next pass.
      {.serial = "dead-session", .streaming = true, .session = Session::ended, .want_failures = 1,
       .want_next_attempt = now + 2, .want_calls = {"stop dead-session"}},
      {.serial = "vanished-session", .streaming = true, .failures = 1, .want_failures = 2,
       .want_next_attempt = now + 4},
      {.serial = "alive-session", .streaming = true, .session = Session::alive, .want_streaming = true},
      {.serial = "gone-offline", .status = off, .streaming = true, .failures = 4, .session = Session::alive,
       .want_failures = 4, .want_calls = {"stop gone-offline"},
       .want_messages = {"Dispositivo non online, interrompo stream"}},
      // Counted as dead first; the offline rule then has nothing left to stop.
      {.serial = "offline-dead", .status = off, .streaming = true, .session = Session::ended, .want_failures = 1,
       .want_next_attempt = now + 2, .want_calls = {"stop offline-dead"}},
      {.serial = "offline-idle", .status = off},
      {.serial = "played-streaming", .streaming = true, .played = true, .session = Session::alive,
       .want_calls = {"stop played-streaming"},
       .want_messages = {"Dispositivo giocato/non giocato, interrompo stream"}},
      {.serial = "skipped-streaming", .streaming = true, .skipped = true, .session = Session::alive,
       .want_calls = {"stop skipped-streaming"},
       .want_messages = {"Dispositivo giocato/non giocato, interrompo stream"}},
      {.serial = "played-idle", .played = true},
      {.serial = "native-window", .native_open = true},
      // Stopped by the operator: never started again by the supervisor.
      {.serial = "operator-stopped", .video_stopped = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial);
    boost::asio::io_context io;
    devices::DeviceMap map;
    DeviceState& phone = add_phone(map, c.serial, c.status);
    phone.streaming = c.streaming;
    phone.played = c.played;
    phone.skipped = c.skipped;
    phone.stream_failures = c.failures;
    phone.next_stream_attempt = c.next_attempt;
    phone.video_stopped = c.video_stopped;
    auto streams = std::make_shared<FakeStreams>();
    if (c.session) streams->sessions[c.serial] = *c.session;
    if (c.start_failure) streams->start_failure[c.serial] = *c.start_failure;
    const bool native_open = c.native_open;
    AutoStreamSupervisor supervisor(
        map, streams, [native_open](const std::string&) { return native_open; }, [] { return now; });

    run(io, supervisor.run_pass());

    EXPECT_EQ(phone.streaming, c.want_streaming);
    EXPECT_EQ(phone.stream_failures, c.want_failures);
    EXPECT_DOUBLE_EQ(phone.next_stream_attempt, c.want_next_attempt);
    EXPECT_EQ(streams->calls, c.want_calls);
    EXPECT_EQ(messages_for(c.serial), c.want_messages);
  }
}

TEST(AutoStreamPass, StartsOnlinePhonesInMapOrderOneAfterAnother) {
  boost::asio::io_context io;
  devices::DeviceMap map;
  add_phone(map, "order-c", DeviceStatus::ONLINE);
  add_phone(map, "order-a", DeviceStatus::UNAUTHORIZED);
  add_phone(map, "order-b", DeviceStatus::ONLINE);
  auto streams = std::make_shared<FakeStreams>();
  AutoStreamSupervisor supervisor(map, streams, {}, [] { return 0.0; });
  run(io, supervisor.run_pass());
  EXPECT_EQ(streams->calls, (std::vector<std::string>{"start order-c", "start order-b"}));
}

// Over several passes: a session that dies after each start is retried at
// every second pass without its wait growing; starts that keep failing wait
// longer each time, from the pass that saw the failure.
TEST(AutoStreamPass, WaitGrowsOnlyWhileStartsKeepFailing) {
  boost::asio::io_context io;
  devices::DeviceMap map;
  DeviceState& phone = add_phone(map, "over-passes", DeviceStatus::ONLINE);
  auto streams = std::make_shared<FakeStreams>();
  double now = 100.0;
  AutoStreamSupervisor supervisor(map, streams, {}, [&now] { return now; });

  for (int round = 0; round < 3; ++round) {
    run(io, supervisor.run_pass());
    ASSERT_TRUE(phone.streaming);
    streams->sessions[phone.serial()] = Session::ended;
    now += 3;
    run(io, supervisor.run_pass());  // sees the dead session
    EXPECT_EQ(phone.stream_failures, 1);
    EXPECT_DOUBLE_EQ(phone.next_stream_attempt, now + 2);
    now += 3;
  }

  // The last dead session left one failure; from here every start fails.
  streams->start_failure[phone.serial()] = "non parte";
  const std::vector<std::pair<int, double>> waits = {{2, 4}, {3, 8}, {4, 16}, {5, 32}, {6, 64}, {7, 120}, {8, 120}};
  for (const auto& [failures, wait] : waits) {
    run(io, supervisor.run_pass());
    ASSERT_EQ(phone.stream_failures, failures);
    EXPECT_DOUBLE_EQ(phone.next_stream_attempt - now, wait) << failures << " failures";
    now = phone.next_stream_attempt - 0.25;
    run(io, supervisor.run_pass());  // still too early: nothing changes
    EXPECT_EQ(phone.stream_failures, failures);
    now = phone.next_stream_attempt;
  }
}

// Runs the loop until `condition` holds, with a generous bound on the
// handlers run so that a broken loop fails instead of hanging.
bool run_until(boost::asio::io_context& io, const std::function<bool()>& condition) {
  for (int i = 0; i < 20000 && !condition(); ++i) {
    if (io.run_one() == 0) io.restart();
  }
  return condition();
}

TEST(AutoStreamLoop, AFailedPassIsLoggedAndTheNextOneRuns) {
  boost::asio::io_context io;
  devices::DeviceMap map;
  add_phone(map, "loop-recovers", DeviceStatus::ONLINE);
  auto streams = std::make_shared<FakeStreams>();
  streams->throw_on_lookup = true;
  // The lookup only runs for a streaming phone.
  map.find("loop-recovers")->streaming = true;
  auto supervisor = std::make_shared<AutoStreamSupervisor>(
      map, streams, AutoStreamSupervisor::NativeWindowOpen{}, [] { return 0.0; },
      AutoStreamSupervisor::Timing{std::chrono::milliseconds(1), std::chrono::milliseconds(1)});
  core::Task task = spawn_auto_stream(io.get_executor(), supervisor);

  auto warned = [] {
    for (const auto& entry : logs().history(0))
      if (entry.value("message", "") == "Errore auto-stream loop: mappa rotta") return true;
    return false;
  };
  ASSERT_TRUE(run_until(io, warned));
  streams->throw_on_lookup = false;
  // The next pass gets through: the vanished session counts as a failure.
  EXPECT_TRUE(run_until(io, [&] { return map.find("loop-recovers")->stream_failures == 1; }));
  task.cancel();
  EXPECT_TRUE(run_until(io, [&] { return task.done(); }));
}

TEST(AutoStreamLoop, CancelledDuringAStartLeavesTheFlagsAsTheyWere) {
  boost::asio::io_context io;
  devices::DeviceMap map;
  DeviceState& phone = add_phone(map, "cancel-mid-start", DeviceStatus::ONLINE);
  phone.stream_failures = 2;
  phone.next_stream_attempt = 5.0;
  auto streams = std::make_shared<FakeStreams>();
  core::AsyncEvent gate(io.get_executor());
  streams->start_gate = &gate;
  auto supervisor = std::make_shared<AutoStreamSupervisor>(
      map, streams, AutoStreamSupervisor::NativeWindowOpen{}, [] { return 10.0; },
      AutoStreamSupervisor::Timing{std::chrono::milliseconds(1), std::chrono::milliseconds(1)});
  core::Task task = spawn_auto_stream(io.get_executor(), supervisor);

  ASSERT_TRUE(run_until(io, [&] { return !streams->calls.empty(); }));
  task.cancel();
  ASSERT_TRUE(run_until(io, [&] { return task.done(); }));
  EXPECT_EQ(task.error(), nullptr);
  EXPECT_FALSE(phone.streaming);
  EXPECT_EQ(phone.stream_failures, 2);
  EXPECT_DOUBLE_EQ(phone.next_stream_attempt, 5.0);
  EXPECT_EQ(streams->calls, std::vector<std::string>{"start cancel-mid-start"});
}

}  // namespace
}  // namespace tessaro::web
