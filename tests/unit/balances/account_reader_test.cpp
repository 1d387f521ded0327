// The DevTools route (port draw, forward, target choice, the evaluate
// request, the forward always removed) and read_account_info's order and
// fall-backs, over a scripted adb and a scripted DevTools endpoint.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "balances/account_reader.hpp"
#include "devices_test_support.hpp"
#include "balance_fixtures.hpp"

namespace tessaro::balances {
namespace {

using test::fixture;

using devices::test::Call;
using devices::test::exited;

const char* SERIAL = "emulator-5554";

// A DevTools endpoint behind the forward: its target list and the value the
// page script returns.
struct FakeDevTools {
  std::string targets = R"([
    {"type": "browser_ui", "url": "chrome://omnibox-popup.top-chrome/", "webSocketDebuggerUrl": "ws://127.0.0.1:1/devtools/page/UI"},
    {"type": "page", "url": "file:///sdcard/offline.html", "webSocketDebuggerUrl": "ws://127.0.0.1:1/devtools/page/FILE"},
    {"type": "page", "url": "https://www.snai.test/conto", "webSocketDebuggerUrl": "ws://127.0.0.1:9222/devtools/page/SNAI"},
    {"type": "page", "url": "https://www.sisal.test/", "webSocketDebuggerUrl": "ws://127.0.0.1:9222/devtools/page/SISAL"}
  ])";
  // The amount is in Italian notation, with a dot for thousands and a comma for decimals: "€
  // 1.234,56" is expected to come out as "1234.56".
  nlohmann::json value = {{"saldo", "€ 1.234,56"}, {"site", "www.snai.test"}};
  std::vector<int> target_ports;
  std::vector<std::string> ws_urls;
  std::vector<nlohmann::json> requests;
};

class Reader : public devices::test::ManagerFixture, public ::testing::Test {
 public:
  Reader() {
    adb->farm[devices::DEFAULT_ADB_PORT] = {{SERIAL, "device"}};
    adb->respond = [this](const Call& call) {
      const auto words = call.command();
      if (words.size() == 4 && words[0] == "forward" && rebind_refused.count(words[2]))
        return exited(1, "", "adb: error: cannot rebind existing socket\n");
      if (!words.empty() && words[0] == "forward") return exited(forward_exit);
      if (call.is({"shell", "uiautomator dump /dev/stdout"})) return exited(0, stdout_dump);
      if (call.is({"shell", "uiautomator dump /sdcard/tessaro_ui.xml"}))
        return exited(0, "UI hierchary dumped to: /sdcard/tessaro_ui.xml\n");
      if (call.is({"shell", "cat /sdcard/tessaro_ui.xml"})) return exited(0, file_dump);
      return exited(0);
    };
  }

  BalanceReader& reader() {
    // Built on first use and then kept for the whole test. The hooks go through `this`, so later
    // changes to the fields still take effect on the same reader.
    if (!reader_) {
      ReaderHooks hooks;
      // Ports are counted up instead of drawn at random, so the tests can name the exact port in
      // each forward.
      hooks.draw_port = [this] { return next_port++; };
      hooks.port_in_use = [this](int port) -> awaitable<bool> { co_return busy.count(port) > 0; };
      // The port is recorded even when DevTools is off; the empty string then stands for an
      // endpoint that gave no answer.
      hooks.get_targets = [this](int port) -> awaitable<std::string> {
        devtools.target_ports.push_back(port);
        co_return devtools_on ? devtools.targets : std::string();
      };
      // The request must be valid JSON, otherwise parse() throws and the test fails.
      hooks.request = [this](int, std::string url, std::string request, int) -> awaitable<std::optional<nlohmann::json>> {
        devtools.ws_urls.push_back(url);
        devtools.requests.push_back(nlohmann::json::parse(request));
        // The value sits two levels down, as in a Runtime.evaluate reply: the outer result is the
        // protocol's answer, the inner one the evaluated object.
        co_return nlohmann::json{{"id", 1}, {"result", {{"result", {{"type", "object"}, {"value", devtools.value}}}}}};
      };
      reader_ = std::make_unique<BalanceReader>(manager(), std::move(hooks));
      reader_->on_read = [this](std::string serial, AccountInfo info) -> awaitable<void> {
        // A read without a saldo would be listed with "-", so an unwanted sync cannot go
        // unnoticed.
        synced.push_back(serial + " " + info.saldo.value_or("-"));
        co_return;
      };
    }
    return *reader_;
  }

  // Keeps additions and removals in call order, so a test can check that the removal came last.
  std::vector<std::vector<std::string>> forwards() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : adb->calls)
      if (!c.command().empty() && c.command()[0] == "forward") out.push_back(c.command());
    return out;
  }

  int next_port = 39400;
  std::set<int> busy;
  std::set<std::string> rebind_refused;  // local ports another forward holds
  int forward_exit = 0;
  bool devtools_on = true;
  std::string stdout_dump;
  std::string file_dump;
  FakeDevTools devtools;
  std::vector<std::string> synced;
  std::unique_ptr<BalanceReader> reader_;
};

TEST_F(Reader, DevToolsReadsThePageOfTheFirstHttpTargetAndRemovesItsForward) {
  poll();
  busy = {39400, 39401};  // taken: the third draw is tried
  // ...and another phone's forward took it in the meantime: adb refuses to
  // move it, and the next draw is used.
  rebind_refused = {"tcp:39402"};
  const AccountInfo info = run([this] { return reader()._saldo_via_cdp(SERIAL); });
  EXPECT_EQ(info.saldo, "1234.56");
  EXPECT_EQ(info.bookmaker, "SNAI");
  EXPECT_EQ(info.username, "");
  EXPECT_EQ(forwards(), (std::vector<std::vector<std::string>>{
                            {"forward", "--no-rebind", "tcp:39402", "localabstract:chrome_devtools_remote"},
                            {"forward", "--no-rebind", "tcp:39403", "localabstract:chrome_devtools_remote"},
                            {"forward", "--remove", "tcp:39403"}}));
  EXPECT_EQ(devtools.target_ports, std::vector<int>{39403});
  ASSERT_EQ(devtools.ws_urls, std::vector<std::string>{"ws://127.0.0.1:9222/devtools/page/SNAI"});
  const auto& request = devtools.requests.at(0);
  EXPECT_EQ(request["id"], 1);
  EXPECT_EQ(request["method"], "Runtime.evaluate");
  EXPECT_EQ(request["params"]["returnByValue"], true);
  EXPECT_NE(request["params"]["expression"].get<std::string>().find("location.hostname"), std::string::npos);
  EXPECT_EQ(log.count("Saldo via CDP/DOM: 1234.56 (SNAI)", SERIAL), 1u);
}

TEST_F(Reader, DevToolsFailuresGiveTheEmptyResultAndStillRemoveTheForward) {
  poll();
  struct Case {
    const char* name;
    std::function<void(Reader&)> arrange;
    std::size_t forward_calls;
  };
  const std::vector<Case> cases = {
      {"forward refused", [](Reader& r) { r.forward_exit = 1; }, 1},
      {"Chrome not running", [](Reader& r) { r.devtools_on = false; }, 2},
      {"no http page", [](Reader& r) { r.devtools.targets = R"([{"type":"page","url":"about:blank","webSocketDebuggerUrl":"ws://x/y"}])"; }, 2},
      {"page without debugger URL", [](Reader& r) { r.devtools.targets = R"([{"type":"page","url":"http://a.test/"}])"; }, 2},
      {"value not an object", [](Reader& r) { r.devtools.value = "€ 5,00"; }, 2},
      {"neither saldo nor site", [](Reader& r) { r.devtools.value = {{"saldo", nullptr}, {"site", ""}}; }, 2},
      {"every port busy", [](Reader& r) { for (int p = 39400; p < 39420; ++p) r.busy.insert(p); }, 0},
  };
  for (const auto& c : cases) {
    forward_exit = 0;
    devtools_on = true;
    devtools = FakeDevTools{};
    busy.clear();
    rebind_refused.clear();
    adb->calls.clear();
    next_port = 39400;
    c.arrange(*this);
    const AccountInfo info = run([this] { return reader()._saldo_via_cdp(SERIAL); });
    EXPECT_FALSE(info.saldo) << c.name;
    EXPECT_EQ(info.bookmaker, "") << c.name;
    const auto calls = forwards();
    EXPECT_EQ(calls.size(), c.forward_calls) << c.name;
    if (calls.size() > 1) {
      EXPECT_EQ(calls.back(), (std::vector<std::string>{"forward", "--remove", "tcp:39400"})) << c.name;
    }
  }
}

TEST_F(Reader, WholeEurosOnThePageFallBackToTheScreenDumpKeepingThePagesBookmaker) {
  poll();
  // "€ 1.250" has no decimals, so the page's saldo is not taken and the dump has to supply it,
  // while the site still settles the bookmaker.
  devtools.value = {{"saldo", "€ 1.250"}, {"site", "m.sisal.test"}};
  // A status line follows the XML on the same output, so the reader has to cope with text after
  // the document.
  stdout_dump = fixture("phone-2.xml") + "UI hierchary dumped to: /dev/stdout\n";
  const AccountInfo info = run([this] { return reader().read_account_info(SERIAL, 20.0, "state"); });
  EXPECT_EQ(info.saldo, "1250.00");
  EXPECT_EQ(info.bookmaker, "Sisal");
  // The page gave no username, so this one can come only from the dump: the result combines both
  // sources.
  EXPECT_EQ(info.username, "giulia_r");
  EXPECT_TRUE(log.has_prefix("Saldo 1250.00 via uiautomator in "));
  EXPECT_EQ(synced, std::vector<std::string>{"emulator-5554 1250.00"});
  // The dump has its limit and runs on the caller's lock category.
  const auto dumps = adb->matching({"shell", "uiautomator dump /dev/stdout"});
  ASSERT_EQ(dumps.size(), 1u);
  // The 20.0 passed to read_account_info must arrive as the time limit of the adb call.
  EXPECT_EQ(dumps[0].timeout, std::chrono::seconds(20));
}

TEST_F(Reader, ADumpThatCannotGoToStdoutIsReadFromTheFileLeftOnThePhone) {
  poll();
  devtools_on = false;
  // The command still exits with 0, so the failure shows only in the text, which holds no XML.
  stdout_dump = "ERROR: could not get idle state.\n";
  file_dump = fixture("phone-4.xml");
  const AccountInfo info = run([this] { return reader().read_account_info(SERIAL); });
  EXPECT_EQ(info.saldo, "310.75");
  EXPECT_EQ(info.bookmaker, "Goldbet");
  EXPECT_EQ(adb->matching({"shell", "cat /sdcard/tessaro_ui.xml"}).size(), 1u);
  // The file is left on the phone after it has been read.
  EXPECT_TRUE(adb->matching({"shell", "rm /sdcard/tessaro_ui.xml"}).empty());
}

TEST_F(Reader, ReadsThatFindNothingSayWhyAndAreNotSynced) {
  poll();
  devtools_on = false;
  // A dump that arrives but yields no saldo, so both routes come up empty.
  stdout_dump = fixture("phone-5.xml");
  const AccountInfo nothing = run([this] { return reader().read_account_info(SERIAL); });
  EXPECT_FALSE(nothing.saldo);
  EXPECT_TRUE(log.has_prefix("Saldo non trovato dopo "));
  EXPECT_TRUE(synced.empty());

  // A DevTools saldo ends the read before any dump.
  devtools_on = true;
  // Forgets the dump made by the first read; otherwise the check that no dump ran would fail.
  adb->calls.clear();
  const AccountInfo page = run([this] { return reader().read_account_info(SERIAL); });
  EXPECT_EQ(page.saldo, "1234.56");
  EXPECT_TRUE(adb->matching({"shell", "uiautomator dump /dev/stdout"}).empty());
  EXPECT_TRUE(log.has_prefix("Saldo 1234.56 via CDP in "));
  // The list was still empty after the first read, so this single entry belongs to the second.
  EXPECT_EQ(synced, std::vector<std::string>{"emulator-5554 1234.56"});
}

}  // namespace
}  // namespace tessaro::balances
