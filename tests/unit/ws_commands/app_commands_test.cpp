// The "/ws" commands and the REST input routes acting on a real AdbManager
// and InputRelay over a scripted adb: rotation, the stream commands' refusal
// for phones that are not online, labelling with whole-number conversion,
// and the input and macro routes with their adb fallbacks.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "../devices/devices_test_support.hpp"
#include "../web/run_sync.hpp"
#include "devices/adb_manager.hpp"
#include "input/input_relay.hpp"
#include "web/app.hpp"
#include "web/routes_input.hpp"
#include "web/ws_commands.hpp"
#include "web/ws_control.hpp"

namespace tessaro::web {
namespace {

using devices::test::Call;
using devices::test::exited;
using devices::test::FakeAdb;
using devices::test::LogWatch;

// An application with an AdbManager on a scripted adb and an input relay
// without streams (every phone takes the adb fallbacks), in a fresh HOME.
class AppOnScriptedAdb : public ::testing::Test {
 protected:
  AppOnScriptedAdb() {
    // HOME is changed before the App and the managers are built, so that they already find the
    // temporary folder.
    env_.set("HOME", home_.path().string());
    // This map outlives a single test, so entries from an earlier one are dropped.
    devices::SERIAL_PORT.clear();
    config::AppSettings settings;
    settings.adb_path = "adb";
    app_ = std::make_unique<App>(settings);
    devices::AdbManagerHooks hooks;
    // The hooks replace the manager's contact with the machine: adb calls go to the fake, no port
    // is listening, the executable is said to exist and work, no running adb is found and there
    // are no keys.
    hooks.executor = adb_;
    hooks.port_listening = [](int) -> core::awaitable<bool> { co_return false; };
    hooks.executable_exists = [](const std::string&) { return true; };
    hooks.adb_executable_works = [](const std::string&) { return true; };
    hooks.find_running_adb = [](const std::string&) { return std::string(); };
    hooks.collect_keys = [] { return std::vector<std::string>{}; };
    app_->adb = std::make_unique<devices::AdbManager>(app_->settings, hooks);
    // The relay is built from *app_->adb, so the manager must exist first. The routes and the
    // command target come last, once both are in place.
    app_->input_relay = std::make_unique<input::InputRelay>(*app_->adb);
    register_input_routes(*app_);
    target_ = make_app_command_target(*app_);
  }

  // Puts a phone straight into the manager's device table, without any discovery. The returned
  // reference is to the stored record, so a test can watch it change as commands run.
  devices::DeviceState& add_phone(const std::string& serial, devices::DeviceStatus status) {
    devices::DeviceState record;
    record.info.serial = serial;
    record.status = status;
    return app_->adb->devices().insert(record);
  }

  // One loop for the whole test: the adb locks belong to it.
  template <class T>
  T run(core::awaitable<T> work) {
    // use_future carries the result out of the coroutine, and an exception thrown in it comes out
    // again at get().
    auto future = boost::asio::co_spawn(loop_, std::move(work), boost::asio::use_future);
    // run() leaves the context stopped once it is out of work. Without restart() the next run()
    // would return at once and get() would wait for ever.
    loop_.restart();
    loop_.run();
    return future.get();
  }

  WsCommandOutcome command(const nlohmann::json& value) { return run(handle_ws_command(value, *target_)); }

  // Goes through the router directly, with no server or socket, so only routing and handler are
  // exercised.
  HttpResponse request(const std::string& method, const std::string& target) {
    HttpRequest req = testing::make_request(method, target);
    return run(app_->router().handle(req));
  }

  // The shell commands the phone received, in order.
  std::vector<std::string> shell_commands() const {
    std::vector<std::string> out;
    for (const Call& c : adb_->calls) {
      // Keeps only calls of the form "shell" plus one command line; other adb calls are left out
      // of the comparison.
      auto words = c.command();
      if (words.size() == 2 && words[0] == "shell") out.push_back(words[1]);
    }
    return out;
  }

  test_support::TempDir home_{"tessaro-ws-commands-"};
  test_support::ScopedEnv env_;
  // Shared with the manager through its hooks, so tests can script replies and read the recorded
  // calls while the manager uses it.
  std::shared_ptr<FakeAdb> adb_ = std::make_shared<FakeAdb>();
  boost::asio::io_context loop_;
  std::unique_ptr<App> app_;
  // Made from *app_ and declared after it, so it is destroyed first.
  std::unique_ptr<WsCommandTarget> target_;
};

// The first two fields are what the phone answers for the two settings; the rest is the expected
// outcome and the exact order of shell commands.
struct RotateCase {
  const char* auto_rotation;
  const char* user_rotation;
  WsCommandOutcome outcome;
  std::vector<std::string> commands;
};

TEST_F(AppOnScriptedAdb, RotateTurnsAutoRotationOffAndStepsTheOrientation) {
  // The new orientation is the old one plus one, wrapping after 3: "3" gives 0 and "1" gives 2. An
  // empty answer counts as 0 and so gives 1. Auto-rotation is written only when it was on, so the
  // cases with "0" have no put for it.
  const std::vector<RotateCase> cases = {
      {"1", "3", WsCommandOutcome::done,
       {"settings get system accelerometer_rotation", "settings put system accelerometer_rotation 0",
        "settings get system user_rotation", "settings put system user_rotation 0"}},
      {"0", "", WsCommandOutcome::done,
       {"settings get system accelerometer_rotation", "settings get system user_rotation",
        "settings put system user_rotation 1"}},
      {"0", "1", WsCommandOutcome::done,
       {"settings get system accelerometer_rotation", "settings get system user_rotation",
        "settings put system user_rotation 2"}},
      // Not a whole number: the command stops before setting anything.
      {"1", "null", WsCommandOutcome::failed,
       {"settings get system accelerometer_rotation", "settings put system accelerometer_rotation 0",
        "settings get system user_rotation"}},
  };
  add_phone("S", devices::DeviceStatus::ONLINE);
  for (const RotateCase& c : cases) {
    adb_->calls.clear();
    // Answers the two reads from the current case, with the newline a shell adds, and lets
    // everything else succeed without output. The lambda refers to c and is replaced at the start
    // of each pass, before any command runs.
    adb_->respond = [&c](const Call& call) {
      const auto words = call.command();
      if (words.size() == 2 && words[1] == "settings get system accelerometer_rotation")
        return exited(0, std::string(c.auto_rotation) + "\n");
      if (words.size() == 2 && words[1] == "settings get system user_rotation")
        return exited(0, std::string(c.user_rotation) + "\n");
      return exited(0);
    };
    EXPECT_EQ(command({{"action", "rotate"}, {"serial", "S"}}), c.outcome) << c.auto_rotation << c.user_rotation;
    EXPECT_EQ(shell_commands(), c.commands) << c.auto_rotation << "/" << c.user_rotation;
  }
}

TEST_F(AppOnScriptedAdb, StreamCommandsForAPhoneNotOnlineOnlyWarn) {
  devices::DeviceState& phone = add_phone("U", devices::DeviceStatus::UNAUTHORIZED);
  // Set to something other than zero so that a reset would show.
  phone.stream_failures = 4;
  LogWatch log;
  command({{"action", "start_stream"}, {"serial", "U"}});
  command({{"action", "restart_stream"}, {"serial", "U"}});
  command({{"action", "start_stream"}, {"serial", "nobody"}});
  EXPECT_EQ(log.count("Riavvio stream ignorato: device unauthorized", "U"), 2u);
  // Two lines in total, one each for start and restart of the unauthorized phone. The unknown
  // serial therefore logs nothing that the watch sees.
  EXPECT_EQ(log.lines().size(), 2u);
  // The back-off is only reset for a start that goes ahead.
  EXPECT_EQ(phone.stream_failures, 4);
  EXPECT_FALSE(phone.streaming);
}

TEST_F(AppOnScriptedAdb, LabellingCommandsConvertWholeNumbersAndRefuseOthers) {
  devices::DeviceState& phone = add_phone("S", devices::DeviceStatus::ONLINE);
  // A fraction is cut, not rounded: 3.7 becomes 3.
  EXPECT_EQ(command({{"action", "order"}, {"serial", "S"}, {"order", 3.7}}), WsCommandOutcome::done);
  EXPECT_EQ(phone.order, 3);
  // Text that is not a number is refused, and the order set before stays at 3.
  EXPECT_EQ(command({{"action", "order"}, {"serial", "S"}, {"order", "abc"}}), WsCommandOutcome::refused);
  EXPECT_EQ(phone.order, 3);
  // Without a "selected" value the command selects the phone; clearing it takes an explicit false.
  command({{"action", "select"}, {"serial", "S"}});
  EXPECT_TRUE(phone.selected);
  command({{"action", "select"}, {"serial", "S"}, {"selected", false}});
  EXPECT_FALSE(phone.selected);
  command({{"action", "label"}, {"serial", "S"}, {"label", "Banco 1"}});
  EXPECT_EQ(phone.label, "Banco 1");
  command({{"action", "tags"}, {"serial", "S"}, {"tags", {"a", "b"}}});
  EXPECT_EQ(phone.tags, (std::vector<std::string>{"a", "b"}));
}

TEST_F(AppOnScriptedAdb, KeyeventGoesToTheGivenSerialOrToTheRelaysTargets) {
  add_phone("A", devices::DeviceStatus::ONLINE);
  add_phone("B", devices::DeviceStatus::ONLINE);
  command({{"action", "focus"}, {"serial", "A"}});
  // No serial is given, so the key goes to the focused phone, A.
  command({{"action", "keyevent"}, {"keycode", 4}});
  // The keycode may also come as text, and the given serial wins over the focus on A.
  command({{"action", "keyevent"}, {"keycode", "66"}, {"serial", "B"}});
  std::vector<std::string> sent;
  for (const Call& c : adb_->calls)
    if (c.command().size() == 2) sent.push_back(c.serial() + ": " + c.command()[1]);
  EXPECT_EQ(sent, (std::vector<std::string>{"A: input keyevent 4", "B: input keyevent 66"}));
}

// Two command targets on one App stand for two dashboards. Each must remember its own focus,
// although the relay they share reports only one.
TEST_F(AppOnScriptedAdb, TwoDashboardsEachDriveThePhoneUnderTheirOwnPointer) {
  add_phone("A", devices::DeviceStatus::ONLINE);
  add_phone("B", devices::DeviceStatus::ONLINE);
  std::unique_ptr<WsCommandTarget> second = make_app_command_target(*app_);
  command({{"action", "focus"}, {"serial", "A"}});
  run(handle_ws_command({{"action", "focus"}, {"serial", "B"}}, *second));
  // The devices push shows the focus set last.
  EXPECT_EQ(app_->input_relay->focused_serial(), std::optional<std::string>("B"));
  // Sent after the second dashboard focused B, yet it must still reach A, the focus of the target
  // it came through.
  command({{"action", "tap"}, {"x", 1}, {"y", 1}, {"w", 10}, {"h", 10}});
  run(handle_ws_command({{"action", "tap"}, {"x", 2}, {"y", 2}, {"w", 10}, {"h", 10}}, *second));
  // The press alone sends nothing to adb. The tap goes out on release, which is why "input tap 3
  // 3" comes last in the expected list, after the other dashboard's key event.
  command({{"action", "touch"}, {"touch_action", "down"}, {"x", 3}, {"y", 3}, {"w", 10}, {"h", 10}});
  run(handle_ws_command({{"action", "keyevent"}, {"keycode", 4}}, *second));
  command({{"action", "touch"}, {"touch_action", "up"}, {"x", 3}, {"y", 3}, {"w", 10}, {"h", 10}});
  std::vector<std::string> sent;
  for (const Call& c : adb_->calls)
    if (c.command().size() == 2) sent.push_back(c.serial() + ": " + c.command()[1]);
  EXPECT_EQ(sent, (std::vector<std::string>{"A: input tap 1 1", "B: input tap 2 2", "B: input keyevent 4",
                                            "A: input tap 3 3"}));
}

struct RouteCase {
  const char* method;
  const char* target;
  int status;
  nlohmann::json body;             // null: not checked
  std::vector<std::string> shell;  // what the focused phone received
};

TEST_F(AppOnScriptedAdb, InputAndMacroRoutes) {
  add_phone("S", devices::DeviceStatus::ONLINE);
  // The order matters, since all cases share one App: the first focuses S, and the later input
  // routes have no other way to name a phone. Broadcast is switched off again before the remaining
  // cases.
  const std::vector<RouteCase> cases = {
      {"POST", "/api/input/focus/S", 200, {{"ok", true}}, {}},
      {"POST", "/api/input/tap?x=10&y=20", 200, {{"ok", true}}, {"input tap 10 20"}},
      {"POST", "/api/input/tap?x=10", 422, nullptr, {}},
      {"POST", "/api/input/tap?x=10&y=2.5", 422, nullptr, {}},
      {"POST", "/api/input/swipe?x1=1&y1=2&x2=3&y2=4", 200, {{"ok", true}}, {"input swipe 1 2 3 4 300"}},
      {"POST", "/api/input/swipe?x1=1&y1=2&x2=3", 422, nullptr, {}},
      {"POST", "/api/input/keyevent?keycode=3", 200, {{"ok", true}}, {"input keyevent 3"}},
      {"POST", "/api/input/keyevent", 422, nullptr, {}},
      // Text has no adb fallback: without a channel nothing is sent, and
      // the answer says so.
      {"POST", "/api/input/text?text=ciao", 500,
       {{"error", "Input non inviato: nessun dispositivo l'ha ricevuto"}}, {}},
      {"POST", "/api/input/text", 422, nullptr, {}},
      {"POST", "/api/input/broadcast", 200, {{"ok", true}, {"broadcast", true}}, {}},
      {"POST", "/api/input/broadcast?enabled=off", 200, {{"ok", true}, {"broadcast", false}}, {}},
      {"POST", "/api/input/broadcast?enabled=maybe", 422, nullptr, {}},
      {"GET", "/api/macros", 200, {{"macros", nlohmann::json::array()}, {"recording", false}}, {}},
      {"POST", "/api/macro/stop?name=x", 200, {{"ok", false}, {"name", nullptr}}, {}},
      {"POST", "/api/macro/nessuna/replay", 200, {{"ok", false}}, {}},
      {"DELETE", "/api/macro/nessuna", 200, {{"ok", true}}, {}},
  };
  // Recorded calls are cleared before each request, so an empty shell list proves that this
  // request sent nothing. For the 422 cases that means a missing or malformed parameter is caught
  // before anything reaches the phone, as with y=2.5.
  for (const RouteCase& c : cases) {
    adb_->calls.clear();
    const HttpResponse res = request(c.method, c.target);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target << ": " << res.body;
    // Error bodies of the 422 cases are left open; only their status is fixed.
    if (!c.body.is_null()) {
      EXPECT_EQ(testing::body_json(res), c.body) << c.target;
    }
    EXPECT_EQ(shell_commands(), c.shell) << c.target;
  }
}

// Shows that the WebSocket commands and the REST routes work on the same macro state: recording
// starts through one and is seen, stopped and deleted through the other.
TEST_F(AppOnScriptedAdb, MacroRecordedOnTheWsIsListedAndDeletedThroughTheRoutes) {
  add_phone("S", devices::DeviceStatus::ONLINE);
  command({{"action", "focus"}, {"serial", "S"}});
  command({{"action", "macro_record"}, {"recording", true}});
  // A press and a release at the same point give the recording something to keep.
  command({{"action", "touch"}, {"touch_action", "down"}, {"x", 5}, {"y", 6}, {"w", 100}, {"h", 200}});
  command({{"action", "touch"}, {"touch_action", "up"}, {"x", 5}, {"y", 6}, {"w", 100}, {"h", 200}});
  EXPECT_EQ(testing::body_json(request("GET", "/api/macros")),
            nlohmann::json({{"macros", nlohmann::json::array()}, {"recording", true}}));
  // No name is passed, so the macro gets the generated one, "Macro 1".
  EXPECT_EQ(testing::body_json(request("POST", "/api/macro/stop")), nlohmann::json({{"ok", true}, {"name", "Macro 1"}}));
  EXPECT_EQ(testing::body_json(request("GET", "/api/macros")),
            nlohmann::json({{"macros", {"Macro 1"}}, {"recording", false}}));
  // No control channel: the replay cannot run.
  EXPECT_EQ(testing::body_json(request("POST", "/api/macro/Macro%201/replay")), nlohmann::json({{"ok", false}}));
  // The space in the name arrives as %20 and must be decoded to match; the list read next shows
  // that the macro is gone.
  request("DELETE", "/api/macro/Macro%201");
  EXPECT_EQ(testing::body_json(request("GET", "/api/macros"))["macros"], nlohmann::json::array());
}

}  // namespace
}  // namespace tessaro::web
