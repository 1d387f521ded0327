// The handlers against a scripted phone: the PIN unlock (with a lock screen
// that opens only to the right PIN), lock, the device card, the battery,
// the app list, the monkey test and the free shell command.
#include <gtest/gtest.h>

#include <boost/regex.hpp>
#include <memory>

#include "automation/script_handlers.hpp"
#include "fake_phones.hpp"

namespace tessaro::automation {
namespace {

using nlohmann::json;
using test::FakePhones;

// A phone with a PIN lock: wakes on 224, sleeps on 223, opens after the
// upward swipe, the right digits and enter.
struct LockScreen {
  // An empty PIN means no lock: the sleep key then leaves the phone unlocked, because locked
  // becomes !pin.empty().
  std::string pin;
  bool awake = false;
  bool locked = true;
  // Set by a swipe to the value of locked, so swiping an unlocked phone opens nothing. Text and
  // enter are ignored until it is true, which forces the handler to swipe first.
  bool pad_open = false;
  // Holds the raw argument of "input text", with any shell quoting still in it, so only a PIN that
  // needs no quoting can match.
  std::string entry;
  std::string size = "Physical size: 1080x2400";

  // Matches commands by their exact text or prefix. A command it does not know, and each key,
  // swipe or text, answers with an empty string. A handler that changes the wording of a command
  // therefore stops moving this state, and the tests notice.
  std::string answer(const std::string& cmd) {
    if (cmd == "input keyevent 224") awake = true;
    else if (cmd == "input keyevent 223") awake = false, locked = !pin.empty();
    else if (cmd == "dumpsys display") return std::string("  mScreenState=") + (awake ? "ON" : "OFF");
    else if (cmd == "dumpsys power") return "Display Power: state=" + std::string(awake ? "ON" : "OFF");
    else if (cmd == "dumpsys window") return std::string("mShowingLockscreen=") + (locked ? "true" : "false");
    else if (cmd == "wm size") return size;
    else if (cmd.rfind("input swipe", 0) == 0) pad_open = locked;
    else if (cmd.rfind("input text ", 0) == 0 && pad_open) entry = cmd.substr(11);
    else if (cmd == "input keyevent 66" && pad_open) {
      // The entry is judged only on enter and then dropped, right or wrong, so the next attempt
      // must type the whole PIN again.
      if (entry == pin) locked = false;
      entry.clear();
    }
    return {};
  }
};

// The engine and the test share one FakePhones, so a test can script answers before a run and read
// calls, timeouts and clock after it. phones is declared before engine because engine is
// initialized from it.
class Handlers : public ::testing::Test {
 protected:
  std::shared_ptr<FakePhones> phones = std::make_shared<FakePhones>();
  ScriptEngine engine{phones};
  LockScreen screen;

  void SetUp() override {
    // The lambda reads screen through this at each call, so a test may replace or change the
    // LockScreen between runs. A test that assigns its own answer bypasses the LockScreen
    // entirely.
    phones->answer = [this](const std::string&, const std::string& cmd) { return screen.answer(cmd); };
  }
  // Runs one script on the single phone "p". The size check only records a failure; at(0) then
  // throws on an empty result instead of reading past the end.
  ScriptResult one(const char* id, json params = json::object()) {
    auto results = test::run(engine, id, {"p"}, params);
    EXPECT_EQ(results.size(), 1u);
    return results.at(0);
  }
};

// The LockScreen opens only after swipe, matching text and enter in that order, so the success
// message depends on the whole sequence. The spaces around the PIN must be trimmed, or the entry
// would not match.
TEST_F(Handlers, UnlockSwipesTypesThePinAndPressesEnter) {
  screen.pin = "1234";
  // The history also holds messages from earlier runs, so its size is taken first and only newer
  // lines are searched for the PIN.
  const std::size_t before = test::log_size();
  ScriptResult r = one("sblocca_pin", {{"pin", " 1234 "}});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.messaggio, "Dispositivo sbloccato");
  const auto cmds = phones->commands_of("p");
  // Fatal on purpose: cmds[0] below needs at least one command.
  ASSERT_FALSE(cmds.empty());
  EXPECT_EQ(cmds[0], "input keyevent 224");
  // For 1080x2400 the swipe runs up the middle, x = 1080 / 2 = 540, from 62% of the height (1488)
  // to 20% (480).
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "input swipe 540 1488 540 480 200"), cmds.end());
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "input text 1234"), cmds.end());
  for (const auto& line : test::log_messages_since(before)) EXPECT_EQ(line.find("1234"), std::string::npos) << line;
}

TEST_F(Handlers, AWrongPinFailsAfterTwoAttemptsAndNeverShowsThePin) {
  screen.pin = "1234";
  const std::size_t before = test::log_size();
  ScriptResult r = one("sblocca_pin", {{"pin", "9876"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.messaggio, "Sblocco fallito: PIN errato o lockout attivo");
  int swipes = 0, texts = 0;
  for (const auto& c : phones->commands_of("p")) {
    // Each comparison adds 0 or 1, so the sums count commands with that prefix.
    swipes += c.rfind("input swipe", 0) == 0;
    texts += c.rfind("input text", 0) == 0;
  }
  // Exactly two of each: a retry repeats the swipe as well as the text, and there is no third try
  // against the phone's lock.
  EXPECT_EQ(swipes, 2);
  EXPECT_EQ(texts, 2);
  for (const auto& line : test::log_messages_since(before)) EXPECT_EQ(line.find("9876"), std::string::npos) << line;
  // The output goes back to the caller, so it must be as free of the PIN as the log.
  EXPECT_EQ(r.output.find("9876"), std::string::npos);
}

TEST_F(Handlers, UnlockGeometryAndPinTyping) {
  struct Case {
    const char* size;
    const char* pin;
    const char* swipe;
    const char* typed;
  };
  // A 720x1600 screen gives x = 360, from 0.62 * 1600 = 992 to 0.20 * 1600 = 320. For 2340 the
  // start is 1450.8, cut to 1450. Without a readable size the swipe is that of 1080x2400. A space
  // in the PIN is typed as %s, the notation of "input text", and a quote is wrapped for the shell.
  const Case cases[] = {
      // physical and override: the first size counts
      {"Physical size: 720x1600\nOverride size: 1080x2400", "1234", "input swipe 360 992 360 320 200", "input text 1234"},
      {"no size here", "1234", "input swipe 540 1488 540 480 200", "input text 1234"},
      {"Physical size: 1080x2340", "12 34", "input swipe 540 1450 540 468 200", "input text 12%s34"},
      {"Physical size: 1080x2400", "a'b", "input swipe 540 1488 540 480 200", "input text 'a'\"'\"'b'"},
  };
  for (const auto& c : cases) {
    phones->calls.clear();
    // A fresh lock screen and an empty call list keep one case's state and commands out of the
    // next.
    screen = LockScreen{};
    // No case types this PIN, so the phone stays locked and the swipe and text are sent in each
    // case. The script's result is not checked, only its commands.
    screen.pin = "never";
    screen.size = c.size;
    one("sblocca_pin", {{"pin", c.pin}});
    const auto cmds = phones->commands_of("p");
    EXPECT_NE(std::find(cmds.begin(), cmds.end(), c.swipe), cmds.end()) << c.size;
    EXPECT_NE(std::find(cmds.begin(), cmds.end(), c.typed), cmds.end()) << c.pin;
  }
}

// The lock check comes before the swipe: a phone that is already open must not receive a gesture
// or the PIN's digits, which would land in whatever app is in front.
TEST_F(Handlers, AnUnlockedPhoneGetsOnlyTheWakeKey) {
  screen.locked = false;
  ScriptResult r = one("sblocca_pin", {{"pin", "1234"}});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.messaggio, "Già sbloccato");
  for (const auto& c : phones->commands_of("p"))
    EXPECT_TRUE(c == "input keyevent 224" || c.rfind("dumpsys", 0) == 0) << c;
}

TEST_F(Handlers, WaitingForTheScreenEndsWhenTimeIsUp) {
  // A screen that never comes on: the wake wait gives up after 4 s of the
  // phone's clock, then the lock check goes on.
  phones->answer = [](const std::string&, const std::string& cmd) {
    // Only the lock query gets a real answer. The screen queries come back empty, so the handler
    // cannot see the screen as on and must run into its limit.
    return cmd == "dumpsys window" ? std::string("mShowingLockscreen=false") : std::string();
  };
  ScriptResult r = one("sblocca_pin", {{"pin", "1"}});
  EXPECT_EQ(r.messaggio, "Già sbloccato");
  // The clock is virtual: each command adds 0.05 s and each sleep its full length. The lower bound
  // shows that the wait ran to its end, the upper one that nothing after it waited for long.
  EXPECT_GE(phones->clock, 4.0);
  EXPECT_LT(phones->clock, 6.0);
}

TEST_F(Handlers, LockPressesSleepOnlyWhenTheScreenIsOn) {
  for (bool awake : {true, false}) {
    phones->calls.clear();
    // Set on each pass, because the sleep key of the first pass has already turned the screen off.
    screen.awake = awake;
    ScriptResult r = one("blocca");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.messaggio, "Dispositivo bloccato");
    const auto cmds = phones->commands_of("p");
    // The sleep key must not be sent to a dark screen, yet the script reports success in both
    // cases.
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "input keyevent 223"), awake ? 1 : 0);
  }
}

// Compares the whole card, so order, padding and labels are all fixed. The two "wm" replies are
// placed as they came, with their own labels, and the memory reply keeps its line break, so the
// ninth entry covers two lines of text. Temperature 312 is in tenths of a degree and shows as
// 31.2; health 2 shows as "buona".
TEST_F(Handlers, TheDeviceCardHasNineAlignedLines) {
  phones->answer = [](const std::string&, const std::string& cmd) -> std::string {
    if (cmd == "getprop ro.product.model") return "SM-G973F";
    if (cmd == "getprop ro.product.manufacturer") return "samsung";
    if (cmd == "getprop ro.build.version.release") return "13";
    if (cmd == "getprop ro.build.version.sdk") return "33";
    if (cmd == "getprop ro.build.display.id") return "TP1A.220624.014";
    if (cmd == "getprop ro.product.cpu.abi") return "arm64-v8a";
    if (cmd == "dumpsys battery") return "  level: 87\n  temperature: 312\n  health: 2";
    if (cmd == "wm size") return "Physical size: 1080x2400";
    if (cmd == "wm density") return "Physical density: 420";
    if (cmd == "df /data | tail -1") return "/dev/block/dm-5  115G  21G  94G  19% /data";
    if (cmd == "cat /proc/meminfo | head -2") return "MemTotal: 7723044 kB\nMemFree: 1024 kB";
    // A command worded differently from those above gets an empty answer, which leaves a gap in
    // the card and fails the comparison.
    return "";
  };
  ScriptResult r = one("info_dispositivo");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.messaggio, "Info raccolte");
  EXPECT_EQ(r.output,
            "Dispositivo:   samsung SM-G973F\n"
            "Android:       13 (API 33)\n"
            "Build:         TP1A.220624.014\n"
            "CPU:           arm64-v8a\n"
            "Physical size: 1080x2400\n"
            "Physical density: 420\n"
            "Batteria:      87%  |  31.2\u00B0C  |  salute: buona\n"
            "Storage /data: /dev/block/dm-5  115G  21G  94G  19% /data\n"
            "Memoria:       MemTotal: 7723044 kB\nMemFree: 1024 kB");
}

// Calls the parser directly, without a phone or an engine, which makes odd dumps cheap to cover.
TEST(BatteryReading, LevelTemperatureHealthAndCharging) {
  struct Case {
    const char* text;
    const char* level;
    const char* temperature;
    const char* health;
    bool charging;
  };
  // Temperatures are tenths of a degree: 310 reads "31.0" and 5 reads "0.5", with the leading
  // zero. A missing level or temperature gives "?". A missing health and an unlisted code such as
  // 9 both give "n/d", while code 1 has a word of its own. One powered line that says true is
  // enough for charging, even if another says false.
  const Case cases[] = {
      {"AC powered: false\nUSB powered: true\nlevel: 55\ntemperature: 310\nhealth: 3", "55", "31.0", "surriscaldata", true},
      {"AC powered: true\nlevel: 100\ntemperature: 5\nhealth: 7", "100", "0.5", "fredda", true},
      {"USB powered: false\nlevel: 9\nhealth: 9", "9", "?", "n/d", false},
      {"nothing", "?", "?", "n/d", false},
      {"health: 1", "?", "?", "sconosciuta", false},
      {"health: 6", "?", "?", "guasta", false},
  };
  for (const auto& c : cases) {
    BatteryReading b = read_battery(c.text);
    EXPECT_EQ(b.level, c.level) << c.text;
    EXPECT_EQ(b.temperature, c.temperature) << c.text;
    EXPECT_EQ(b.health, c.health) << c.text;
    EXPECT_EQ(b.charging, c.charging) << c.text;
  }
}

TEST_F(Handlers, BatteryMessageAndAppListSorted) {
  phones->answer = [](const std::string&, const std::string& cmd) -> std::string {
    if (cmd == "dumpsys battery") return "Current Battery Service state:\n  USB powered: true\n  level: 64\n  temperature: 287";
    // The list is out of order and holds a line without the "package:" prefix, which must be
    // dropped, and a name with spaces around it, which must be trimmed. That leaves three names to
    // count and sort.
    if (cmd == "pm list packages -3") return "package:it.snai.sportbet\npackage:com.b\nnoise\npackage: com.a \n";
    return "";
  };
  ScriptResult b = one("stato_batteria");
  EXPECT_TRUE(b.ok);
  EXPECT_EQ(b.messaggio, "64% (28.7\u00B0C, in carica)");
  // The message is a summary; the output still carries the text of the dump.
  EXPECT_NE(b.output.find("USB powered: true"), std::string::npos);

  ScriptResult apps = one("lista_app");
  EXPECT_EQ(apps.messaggio, "3 app installate");
  EXPECT_EQ(apps.output, "com.a\ncom.b\nit.snai.sportbet");
  // timeouts grows with each command, so its last entry belongs to the app list.
  EXPECT_EQ(phones->timeouts.back(), 30.0);
}

TEST_F(Handlers, MonkeyValidatesBeforeRunningAndJudgesByTheCrashMarkers) {
  struct Invalid {
    json params;
    const char* message;
  };
  // The package rows fail on a space, a leading digit and a shell separator; the event rows on a
  // leading zero, a sign and trailing text. Each row has one bad field, so the message shows which
  // check refused it.
  const Invalid invalid[] = {
      {{{"pacchetto", "com.a b"}, {"eventi", "10"}}, "Nome pacchetto non valido"},
      {{{"pacchetto", "1com"}, {"eventi", "10"}}, "Nome pacchetto non valido"},
      {{{"pacchetto", "com.a;reboot"}, {"eventi", "10"}}, "Nome pacchetto non valido"},
      {{{"pacchetto", "com.a"}, {"eventi", "010"}}, "Numero di eventi non valido"},
      {{{"pacchetto", "com.a"}, {"eventi", "-5"}}, "Numero di eventi non valido"},
      {{{"pacchetto", "com.a"}, {"eventi", "5 && reboot"}}, "Numero di eventi non valido"},
  };
  for (const auto& c : invalid) {
    ScriptResult r = one("monkey_test", c.params);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.messaggio, c.message);
  }
  // Nothing has cleared calls since the test began, so an empty list shows that no refused request
  // reached the phone.
  EXPECT_TRUE(phones->calls.empty());

  struct Run {
    std::string output;
    bool ok;
    const char* message;
  };
  // Either a "// CRASH" line or "** Monkey aborted" makes the run fail. Output with neither
  // passes, even without the "Monkey finished" line. The last row is 3003 characters long, so its
  // result keeps 1997 x's and "END".
  const Run runs[] = {
      {"Events injected: 50\n// Monkey finished", true, "50 eventi eseguiti"},
      {"// CRASH: com.a (pid 3001)\nEvents injected: 50", false, "Crash rilevato durante il test"},
      {"** Monkey aborted due to error.", false, "Crash rilevato durante il test"},
      {std::string(3000, 'x') + "END", true, "50 eventi eseguiti"},
  };
  for (const auto& c : runs) {
    phones->answer = [&](const std::string&, const std::string&) { return c.output; };
    // Here the event count is a JSON number, while the refused rows pass strings. The package has
    // spaces around it, and the command checked below shows them trimmed.
    ScriptResult r = one("monkey_test", {{"pacchetto", " com.a "}, {"eventi", 50}});
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.messaggio, c.message);
    EXPECT_EQ(r.output.size(), std::min<std::size_t>(c.output.size(), 2000));
    // The end of the output is kept rather than its start. The sample outputs have no outer
    // whitespace, which the fake would trim and so upset the sizes.
    EXPECT_EQ(r.output, c.output.substr(c.output.size() - r.output.size()));
  }
  EXPECT_EQ(phones->calls.back().second,
            "monkey -p com.a --throttle 100 --pct-syskeys 0 --ignore-crashes --ignore-timeouts -v 50");
  EXPECT_EQ(phones->timeouts.back(), 300.0);
}

TEST_F(Handlers, FreeShellRunsTheCommandUnchanged) {
  // Answers "v" only to the exact text, so a command that was quoted or still had its outer spaces
  // would get an empty reply. The pipe has to reach the phone's shell as a pipe.
  phones->answer = [](const std::string&, const std::string& cmd) { return cmd == "getprop a | head -1" ? "v" : ""; };
  ScriptResult r = one("shell_libera", {{"comando", "  getprop a | head -1 "}});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.messaggio, "Comando eseguito");
  EXPECT_EQ(r.output, "v");
  EXPECT_EQ(phones->timeouts.back(), 60.0);
}

}  // namespace
}  // namespace tessaro::automation
