// The "/ws" commands: which messages reach the service, with which values,
// and that one connection's commands run one after another.
#include "web/ws_commands.hpp"

#include "web/ws_control.hpp"
#include "web/repeated_warning.hpp"
#include "logging/log_manager.hpp"

#include <algorithm>
#include <deque>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "../web/run_sync.hpp"

namespace tessaro::web {
namespace {

using core::awaitable;

// Writes each call as one line of text, so a case states what it expects.
class RecordingTarget : public WsCommandTarget {
 public:
  // The order of entries is the order of the calls, and the table test compares the whole list, so
  // an unexpected extra call fails a case just as a missing one does.
  std::vector<std::string> calls;
  // Actions whose handling throws, as a failing manager would.
  std::string failing_serial;

  void focus(std::string serial) override { note("focus '{}'", serial); }
  void broadcast(bool enabled) override { note("broadcast {}", enabled); }
  void selection(std::vector<std::string> serials) override { note("selection {}", serials); }
  awaitable<void> touch(std::string a, double x, double y, double w, double h, double p) override {
    note("touch {} {} {} {} {} {}", a, x, y, w, h, p);
    co_return;
  }
  awaitable<void> scroll(double x, double y, double w, double h, double hs, double vs) override {
    note("scroll {} {} {} {} {} {}", x, y, w, h, hs, vs);
    co_return;
  }
  awaitable<void> tap(double x, double y, double w, double h) override {
    note("tap {} {} {} {}", x, y, w, h);
    co_return;
  }
  awaitable<void> swipe(double x1, double y1, double x2, double y2, double d, double w, double h) override {
    note("swipe {} {} {} {} {} {} {}", x1, y1, x2, y2, d, w, h);
    co_return;
  }
  awaitable<void> keyevent(int code, int meta, std::optional<std::string> serial) override {
    note("keyevent {} {} {}", code, meta, serial.value_or("<targets>"));
    co_return;
  }
  awaitable<void> text(std::string text, std::optional<std::string> serial) override {
    note("text '{}' {}", text, serial.value_or("<targets>"));
    co_return;
  }
  awaitable<void> macro_record(bool recording, std::string name) override {
    note("macro_record {} '{}'", recording, name);
    co_return;
  }
  void label(std::string s, std::string l) override { note("label {} '{}'", s, l); }
  void label_color(std::string s, std::string c) override { note("label_color {} '{}'", s, c); }
  void order(std::string s, int o) override { note("order {} {}", s, o); }
  void tags(std::string s, std::vector<std::string> t) override { note("tags {} {}", s, t); }
  void select(std::string s, bool v) override { note("select {} {}", s, v); }
  void set_played(std::string s, bool v) override { note("set_played {} {}", s, v); }
  void reset_played() override { note("reset_played"); }
  void set_skipped(std::string s, bool v) override { note("set_skipped {} {}", s, v); }
  void reset_skipped() override { note("reset_skipped"); }
  awaitable<void> autoclick_start(std::string s, int x, int y, int i, int j, int c) override {
    note("autoclick_start {} {} {} {} {} {}", s, x, y, i, j, c);
    co_return;
  }
  awaitable<void> autoclick_stop(std::string s) override { return simple("autoclick_stop", s); }
  awaitable<void> start_stream(std::string s) override {
    // Gives the loop away a few times, as a real start does, so that a
    // reader running commands side by side would interleave the next one.
    note("start_stream {} begins", s);
    auto executor = co_await boost::asio::this_coro::executor;
    for (int i = 0; i < 3; ++i) co_await boost::asio::post(executor, boost::asio::use_awaitable);
    if (s == failing_serial) throw std::runtime_error("adb gone");
    note("start_stream {} ends", s);
  }
  awaitable<void> restart_stream(std::string s) override { return simple("restart_stream", s); }
  awaitable<void> stop_stream(std::string s) override { return simple("stop_stream", s); }
  awaitable<void> open_native_viewer(std::string s) override { return simple("open_native_viewer", s); }
  awaitable<void> close_native_viewer(std::string s) override { return simple("close_native_viewer", s); }
  awaitable<void> start_all_streams() override { return simple("start_all_streams", ""); }
  awaitable<void> screen_on(std::string s) override { return simple("screen_on", s); }
  awaitable<void> screen_off(std::string s) override { return simple("screen_off", s); }
  awaitable<void> rotate(std::string s) override { return simple("rotate", s); }

 private:
  // With fmt::format_string the placeholders are checked against the argument types at compile
  // time, so a miscounted format does not build.
  template <typename... Args>
  void note(fmt::format_string<Args...> format, Args&&... args) {
    calls.push_back(fmt::format(format, std::forward<Args>(args)...));
  }
  // Both strings are taken by value on purpose. The coroutine starts when it is awaited, after the
  // override that called it has returned, and references would then point at dead objects.
  awaitable<void> simple(std::string name, std::string serial) {
    note("{} {}", name, serial);
    co_return;
  }
};

// One message with the outcome and the exact calls it must lead to. In the tables below, the
// ignored and refused cases expect no calls, while each done case expects at least one.
struct CommandCase {
  const char* message;
  WsCommandOutcome outcome;
  std::vector<std::string> calls;  // empty: nothing reached the service
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// CommandCase. Without it a failing parameter would be printed as raw bytes.
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.message; }

class WsCommandTable : public ::testing::TestWithParam<CommandCase> {};

// Each case gets a fresh target, so no call can leak from one message into the next. Outcome and
// calls are checked separately, since a right outcome with a wrongly converted value would
// otherwise pass.
TEST_P(WsCommandTable, ReachesTheServiceWithConvertedFields) {
  const CommandCase& c = GetParam();
  RecordingTarget target;
  const WsCommandOutcome outcome = testing::run_sync(handle_ws_text(c.message, target));
  EXPECT_EQ(outcome, c.outcome) << c.message;
  EXPECT_EQ(target.calls, c.calls) << c.message;
}

using O = WsCommandOutcome;

// Ignored means that the text names no known action: broken JSON, a value that is not an object,
// an action that is missing or not a string, or an unknown name. Names are case-sensitive, so
// "FOCUS" is unknown. A known action with an unusable field is refused instead, as the next tables
// show.
INSTANTIATE_TEST_SUITE_P(
    NotCommands, WsCommandTable,
    ::testing::Values(CommandCase{"not json", O::ignored, {}}, CommandCase{"{\"action\": \"focus\"", O::ignored, {}},
                      CommandCase{R"([{"action": "focus", "serial": "A"}])", O::ignored, {}},
                      CommandCase{R"("focus")", O::ignored, {}}, CommandCase{R"({"serial": "A"})", O::ignored, {}},
                      CommandCase{R"({"action": 7, "serial": "A"})", O::ignored, {}},
                      CommandCase{R"({"action": "explode", "serial": "A"})", O::ignored, {}},
                      CommandCase{R"({"action": "FOCUS", "serial": "A"})", O::ignored, {}}));

// Integer fields drop the fraction towards zero: 3.7 becomes 3 and -3.7 becomes -3. A string
// counts if it holds a whole number, so "12" passes and "1.5" does not. Booleans, null and arrays
// are refused, as are 1e12 and 99999999999, which do not fit an int. Missing differs from null: a
// missing order becomes 0, a null one is refused. Autoclick defaults show in the expected line:
// position 0 0, then 1000, 8 and a count of 0.
INSTANTIATE_TEST_SUITE_P(
    WholeNumbers, WsCommandTable,
    ::testing::Values(
        CommandCase{R"({"action": "order", "serial": "A", "order": "abc"})", O::refused, {}},
        CommandCase{R"({"action": "order", "serial": "A", "order": 3.7})", O::done, {"order A 3"}},
        CommandCase{R"({"action": "order", "serial": "A", "order": -3.7})", O::done, {"order A -3"}},
        CommandCase{R"({"action": "order", "serial": "A", "order": "12"})", O::done, {"order A 12"}},
        CommandCase{R"({"action": "order", "serial": "A", "order": "1.5"})", O::refused, {}},
        CommandCase{R"({"action": "order", "serial": "A", "order": true})", O::refused, {}},
        CommandCase{R"({"action": "order", "serial": "A", "order": null})", O::refused, {}},
        CommandCase{R"({"action": "order", "serial": "A", "order": 1e12})", O::refused, {}},
        CommandCase{R"({"action": "order", "serial": "A", "order": 99999999999})", O::refused, {}},
        CommandCase{R"({"action": "order", "serial": "A"})", O::done, {"order A 0"}},
        CommandCase{R"({"action": "keyevent", "keycode": 4})", O::done, {"keyevent 4 0 <targets>"}},
        CommandCase{R"({"action": "keyevent", "keycode": 4, "serial": ""})", O::done, {"keyevent 4 0 <targets>"}},
        CommandCase{R"({"action": "keyevent", "keycode": "66", "metastate": 1.9, "serial": "B"})", O::done,
                    {"keyevent 66 1 B"}},
        CommandCase{R"({"action": "keyevent", "keycode": [4]})", O::refused, {}},
        CommandCase{R"({"action": "autoclick_start", "serial": "A"})", O::done,
                    {"autoclick_start A 0 0 1000 8 0"}},
        CommandCase{R"({"action": "autoclick_start", "serial": "A", "x": 10.9, "y": "20", "count": 3})", O::done,
                    {"autoclick_start A 10 20 1000 8 3"}},
        CommandCase{R"({"action": "autoclick_start", "serial": "A", "interval_ms": "fast"})", O::refused, {}}));

// Coordinates keep their fraction and, unlike the whole numbers above, must be real JSON numbers:
// "10" is refused here. Missing fields take a default, 1 for pressure, 300 for duration and 0 for
// the others, whereas an explicit null is refused. A missing touch_action is passed on as an empty
// string, hence the two spaces in "touch  0 0 0 0 1".
INSTANTIATE_TEST_SUITE_P(
    Positions, WsCommandTable,
    ::testing::Values(
        CommandCase{R"({"action": "touch", "touch_action": "down", "x": 10.5, "y": 20, "w": 540, "h": 960})",
                    O::done,
                    {"touch down 10.5 20 540 960 1"}},
        CommandCase{R"({"action": "touch", "touch_action": "down", "x": "10", "y": 20, "w": 540, "h": 960})",
                    O::refused,
                    {}},
        CommandCase{R"({"action": "touch", "touch_action": "up", "pressure": null})", O::refused, {}},
        CommandCase{R"({"action": "touch", "touch_action": 1})", O::refused, {}},
        CommandCase{R"({"action": "touch"})", O::done, {"touch  0 0 0 0 1"}},
        CommandCase{R"({"action": "tap", "x": 1, "y": 2, "w": 3, "h": 4})", O::done, {"tap 1 2 3 4"}},
        CommandCase{R"({"action": "tap", "x": 1, "y": 2, "w": true, "h": 4})", O::refused, {}},
        CommandCase{R"({"action": "swipe", "x1": 1, "y1": 2, "x2": 3, "y2": 4, "w": 5, "h": 6})", O::done,
                    {"swipe 1 2 3 4 300 5 6"}},
        CommandCase{R"({"action": "swipe", "x1": 1, "y1": 2, "x2": 3, "y2": 4, "duration": "300"})", O::refused,
                    {}},
        CommandCase{R"({"action": "scroll", "x": 5, "y": 6, "w": 7, "h": 8, "vscroll": -1.5})", O::done,
                    {"scroll 5 6 7 8 0 -1.5"}},
        CommandCase{R"({"action": "scroll", "hscroll": {}})", O::refused, {}}));

INSTANTIATE_TEST_SUITE_P(
    OtherFields, WsCommandTable,
    ::testing::Values(
        CommandCase{R"({"action": "focus"})", O::done, {"focus ''"}},
        CommandCase{R"({"action": "focus", "serial": 5})", O::refused, {}},
        CommandCase{R"({"action": "broadcast"})", O::done, {"broadcast false"}},
        CommandCase{R"({"action": "broadcast", "enabled": true})", O::done, {"broadcast true"}},
        CommandCase{R"({"action": "selection", "serials": ["A", "B"]})", O::done, {"selection [\"A\", \"B\"]"}},
        CommandCase{R"({"action": "selection", "serials": []})", O::done, {"selection []"}},
        CommandCase{R"({"action": "selection", "serials": "A"})", O::refused, {}},
        CommandCase{R"({"action": "select", "serial": "A"})", O::done, {"select A true"}},
        CommandCase{R"({"action": "select", "serial": "A", "selected": 0})", O::done, {"select A false"}},
        CommandCase{R"({"action": "set_skipped", "serial": "A"})", O::done, {"set_skipped A true"}},
        CommandCase{R"({"action": "tags", "serial": "A", "tags": ["x", "y"]})", O::done, {"tags A [\"x\", \"y\"]"}},
        CommandCase{R"({"action": "tags", "serial": "A"})", O::done, {"tags A []"}},
        CommandCase{R"({"action": "tags", "serial": "A", "tags": "x"})", O::refused, {}},
        CommandCase{R"({"action": "tags", "serial": "A", "tags": ["x", 1]})", O::refused, {}},
        CommandCase{R"({"action": "label", "serial": "A", "label": "Sala è"})", O::done, {"label A 'Sala è'"}},
        CommandCase{R"({"action": "text", "text": "ciao"})", O::done, {"text 'ciao' <targets>"}},
        CommandCase{R"({"action": "macro_record", "recording": true})", O::done, {"macro_record true ''"}},
        CommandCase{R"({"action": "macro_record", "name": "login"})", O::done, {"macro_record false 'login'"}},
        CommandCase{R"({"action": "reset_played", "serial": "ignored"})", O::done, {"reset_played"}},
        CommandCase{R"({"action": "rotate", "serial": "A"})", O::done, {"rotate A"}},
        CommandCase{R"({"action": "start_stream", "serial": "A"})", O::done,
                    {"start_stream A begins", "start_stream A ends"}}));

// A connection that hands out a fixed list of messages, then reports the
// peer gone.
class ScriptedConnection : public WsConnection {
 public:
  // The messages are copied into a deque so that receive() can take them off the front cheaply.
  explicit ScriptedConnection(std::vector<WsMessage> messages) : messages_(messages.begin(), messages.end()) {}
  awaitable<bool> send_text(std::string) override { co_return true; }
  awaitable<bool> send_binary(std::shared_ptr<const std::string>) override { co_return true; }
  // Hands out messages in list order and never suspends, so a reader gets the next message without
  // waiting. An empty optional marks the end of the connection.
  awaitable<std::optional<WsMessage>> receive() override {
    if (messages_.empty()) co_return std::nullopt;
    // The message is copied out first because pop_front destroys the element that front() refers
    // to.
    WsMessage next = messages_.front();
    messages_.pop_front();
    co_return next;
  }
  awaitable<void> close(std::uint16_t, std::string) override { co_return; }
  // Turns false as soon as the last message is handed out, which is before receive() reports the
  // end. A reader therefore cannot take a closed connection to mean that there is nothing left to
  // run.
  bool is_open() const override { return !messages_.empty(); }

 private:
  std::deque<WsMessage> messages_;
};

TEST(WsCommandReader, StreamCommandsKeepTheirOrderWithoutHoldingUpTheOthers) {
  // The first five messages must leave no trace: broken JSON, an array, an unknown action, an
  // order that does not convert, and a valid command in a frame whose flag is true instead of
  // false. The start for BAD then fails midway, ahead of the commands whose order is checked.
  ScriptedConnection conn({
      {false, "not json"},
      {false, R"([1, 2])"},
      {false, R"({"action": "explode"})"},
      {false, R"({"action": "order", "serial": "A", "order": "abc"})"},
      {true, R"({"action": "focus", "serial": "binary"})"},
      {false, R"({"action": "start_stream", "serial": "BAD"})"},
      {false, R"({"action": "start_stream", "serial": "A"})"},
      {false, R"({"action": "order", "serial": "A", "order": 2})"},
      {false, R"({"action": "tap", "x": 1, "y": 2, "w": 3, "h": 4})"},
      {false, R"({"action": "stop_stream", "serial": "A"})"},
  });
  RecordingTarget target;
  target.failing_serial = "BAD";
  // The checks below need stop_stream to be recorded already, so the reader may return only after
  // the stream commands still waiting have run, not as soon as the messages end.
  testing::run_sync(read_ws_commands(conn, target));
  // Gives the position of a call in the record. A call that is missing gets the list's size, past
  // every real position, so the comparison fails if it stands on the left-hand side.
  const auto at = [&](const std::string& call) {
    return std::find(target.calls.begin(), target.calls.end(), call) - target.calls.begin();
  };
  // Six lines are one for BAD, which never reaches "ends", two for starting A, and one each for
  // order, tap and stop_stream. Any line from the first five messages would raise the count.
  ASSERT_EQ(target.calls.size(), 6u) << fmt::format("{}", target.calls);
  // The stream commands run one after another, in arrival order, even
  // after one of them failed...
  EXPECT_LT(at("start_stream BAD begins"), at("start_stream A begins"));
  EXPECT_LT(at("start_stream A begins"), at("start_stream A ends"));
  // A stop that overtook the start it follows would leave the stream running, so it has to wait
  // for "ends" and not just for "begins".
  EXPECT_LT(at("start_stream A ends"), at("stop_stream A"));
  // ...while the commands behind them do not wait for a phone.
  EXPECT_LT(at("order A 2"), at("start_stream A ends"));
  // The commands that do not wait for streams still keep their arrival order among themselves.
  EXPECT_LT(at("order A 2"), at("tap 1 2 3 4"));
  // The tap is itself a coroutine on the target, so being awaitable is not what puts a command in
  // line behind the streams.
  EXPECT_LT(at("tap 1 2 3 4"), at("start_stream A ends"));
}

// The session log's lines that contain `text`, oldest first.
std::vector<std::string> log_lines_with(const std::string& text) {
  std::vector<std::string> lines;
  for (const auto& entry : logging::logs().history(0)) {
    const std::string message = entry["message"].get<std::string>();
    if (message.find(text) != std::string::npos) lines.push_back(message);
  }
  return lines;
}

// The count in "… (altre 49 935 volte)"; 0 for a line without one.
std::size_t repeats_in(const std::string& line) {
  const auto start = line.rfind("(altre ");
  if (start == std::string::npos) return 0;
  std::string digits;
  for (char c : line.substr(start + 7)) {
    if (c == ' ') continue;
    if (c < '0' || c > '9') break;
    digits += c;
  }
  return std::stoul(digits);
}

// 50 000 slow commands at once on one connection: the queue takes 64, and
// the refusals leave six log lines, the last with the count of the others.
TEST(WsCommandReader, AFloodOfRefusedCommandsLeavesAHandfulOfLogLines) {
  const std::string warning = "troppi comandi in attesa";
  const std::size_t before = log_lines_with(warning).size();
  std::vector<WsMessage> flood(50000, WsMessage{false, R"({"action": "rotate", "serial": "A"})"});
  ScriptedConnection conn(std::move(flood));
  RecordingTarget target;
  testing::run_sync(read_ws_commands(conn, target));

  const auto all = log_lines_with(warning);
  const std::vector<std::string> lines(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  ASSERT_EQ(lines.size(), 6u) << fmt::format("{}", lines);
  const std::string plain = "Comando ignorato: troppi comandi in attesa su questa connessione";
  for (int i = 0; i < 5; ++i) EXPECT_EQ(lines[i], plain);
  const std::size_t refused = 50000 - target.calls.size();
  EXPECT_GT(refused, 49000u);
  EXPECT_EQ(repeats_in(lines[5]), refused - 5) << lines[5];
  EXPECT_EQ(lines[5], RepeatedWarning::with_count(plain, refused - 5));
}

TEST(RepeatedWarningTest, CountsRepeatsWithinTheWindowAndTellsTheirNumber) {
  using Clock = RepeatedWarning::Clock;
  const std::string text = "Avviso di prova " + std::to_string(::testing::UnitTest::GetInstance()->random_seed());
  const Clock::time_point t0 = Clock::now();
  {
    RepeatedWarning warning(text, "", std::chrono::seconds(10), 2);
    warning.warn(t0);
    for (int i = 0; i < 4981; ++i) warning.warn(t0 + std::chrono::seconds(1));  // one more written, then counted
    warning.warn(t0 + std::chrono::seconds(11));  // after the window: the count, then this one
    warning.warn(t0 + std::chrono::seconds(30));  // a new window
    warning.warn(t0 + std::chrono::seconds(31));
    warning.warn(t0 + std::chrono::seconds(32));
  }  // the end: the one held back
  EXPECT_EQ(log_lines_with(text), (std::vector<std::string>{text, text, text + " (altre 4 980 volte)", text, text, text,
                                                            text + " (altra 1 volta)"}));
}

// The exception thrown by the target must come back as an outcome and not escape from
// handle_ws_text. Failed differs from refused in that the command did reach the service.
TEST(WsCommandReader, AFailingCommandIsReportedAsFailed) {
  RecordingTarget target;
  target.failing_serial = "BAD";
  const auto outcome = testing::run_sync(handle_ws_text(R"({"action": "start_stream", "serial": "BAD"})", target));
  EXPECT_EQ(outcome, WsCommandOutcome::failed);
}

// A dashboard that, while connected, sees one log entry appear and sends
// one command, then leaves.
class VisitingDashboard : public WsConnection {
 public:
  // The queue is the one the session under test reads from, so an entry pushed by the dashboard
  // takes the same path as a new log entry.
  explicit VisitingDashboard(std::shared_ptr<logging::LogManager::Queue> queue) : queue_(std::move(queue)) {}
  // Texts accepted while the connection was open, in sending order. The test reads them after the
  // loop has ended.
  std::vector<std::string> sent;
  // The trailing byte 0xff can never occur in UTF-8, so this entry also exercises the repair of
  // phone output when the message is built.
  logging::LogEntry entry{1700000000.5, logging::LogLevel::WARN, "A", "Batteria bassa \xff"};

  // Returns false once the peer has left and records nothing more, so "sent" holds only what a
  // connected dashboard would have got.
  awaitable<bool> send_text(std::string text) override {
    if (!open_) co_return false;
    sent.push_back(std::move(text));
    co_return true;
  }
  awaitable<bool> send_binary(std::shared_ptr<const std::string>) override { co_return open_; }
  // The first call produces the log entry and then the command, the second one ends the visit.
  // Pushing from in here guarantees that the session is already running when the entry appears.
  awaitable<std::optional<WsMessage>> receive() override {
    auto executor = co_await boost::asio::this_coro::executor;
    ++receives_;
    if (receives_ == 1) {
      queue_->try_push(entry);
      // Lets the pushes run before the command arrives.
      for (int i = 0; i < 5; ++i) co_await boost::asio::post(executor, boost::asio::use_awaitable);
      co_return WsMessage{false, R"({"action": "focus", "serial": "A"})"};
    }
    // Must be set before the end is reported, so that a task still pushing sees a closed
    // connection from then on.
    open_ = false;  // the peer left
    co_return std::nullopt;
  }
  awaitable<void> close(std::uint16_t, std::string) override {
    open_ = false;
    co_return;
  }
  bool is_open() const override { return open_; }

 private:
  std::shared_ptr<logging::LogManager::Queue> queue_;
  bool open_ = true;
  int receives_ = 0;
};

TEST(ControlChannelSession, PushesDevicesAtOnceAndNewLogEntriesRunsCommandsAndEndsWhenThePeerLeaves) {
  // Declared first and so destroyed last: the queue is built on this loop's executor and must not
  // outlive it.
  boost::asio::io_context loop;
  auto queue = std::make_shared<logging::LogManager::Queue>(loop.get_executor(), 200);
  auto dashboard = std::make_shared<VisitingDashboard>(queue);
  RecordingTarget target;
  ControlChannelParts parts;
  parts.devices_text = [] { return std::string(R"({"type":"devices"})"); };
  parts.log_queue = queue;
  // A plain pointer, so the target has to live until the loop has finished. Here both are locals
  // and run() returns before either goes away.
  parts.target = &target;
  parts.push_interval = std::chrono::milliseconds(5);
  // With detached, an exception that ends the session is dropped, so a failure shows only through
  // the checks below.
  boost::asio::co_spawn(loop, run_control_channel(dashboard, parts), boost::asio::detached);
  // Returns only once all three tasks have ended.
  loop.run();

  // An assertion that stops the test, because front() on an empty vector is undefined.
  ASSERT_FALSE(dashboard->sent.empty());
  EXPECT_EQ(dashboard->sent.front(), R"({"type":"devices"})");
  const std::string log_text = log_message_text(dashboard->entry);
  // Searched for anywhere in the list, since device messages may come before and after the log
  // entry.
  EXPECT_NE(std::find(dashboard->sent.begin(), dashboard->sent.end(), log_text), dashboard->sent.end());
  // Phone output that is not UTF-8 still makes a valid message.
  const auto log_message = nlohmann::json::parse(log_text);
  EXPECT_EQ(log_message["type"], "log");
  // The three bytes are U+FFFD, the replacement character, in UTF-8. It stands in for the single
  // byte 0xff, and the rest of the text is unchanged.
  EXPECT_EQ(log_message["data"]["message"], "Batteria bassa \xef\xbf\xbd");
  EXPECT_EQ(target.calls, std::vector<std::string>{"focus 'A'"});
  // The subscription no longer waits for entries.
  EXPECT_TRUE(queue->closed());
}

}  // namespace
}  // namespace tessaro::web
