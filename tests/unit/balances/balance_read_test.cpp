// The balance-read request over several phones: the selection, the bounded
// parallel reads and their progress, the rows written to both CSV files, the
// state update, a file that cannot be written; and the worker count setting.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "balances/balance_files.hpp"
#include "balances/balance_manager.hpp"
#include "core/timing.hpp"
#include "devices_test_support.hpp"
#include "balance_fixtures.hpp"

namespace tessaro::balances {
namespace {

using test::fixture;

using devices::test::Call;
using devices::test::exited;

// emulator-5554 shows a SNAI page in Chrome, emulator-5556 a Sisal app,
// emulator-5558 a screen without amounts; emulator-5560 is offline.
class BalanceRead : public devices::test::ManagerFixture, public ::testing::Test {
 protected:
  BalanceRead() {
    adb->farm[devices::DEFAULT_ADB_PORT] = {{"emulator-5554", "device"},
                                            {"emulator-5556", "device"},
                                            {"emulator-5558", "device"},
                                            {"emulator-5560", "offline"}};
    adb->respond = [this](const Call& call) {
      const auto words = call.command();
      if (words.size() == 4 && words[0] == "forward" && words[3] == "localabstract:chrome_devtools_remote")
        forwarded[std::stoi(words[2].substr(4))] = call.serial();
      if (call.is({"shell", "uiautomator dump /dev/stdout"}))
        return exited(0, call.serial() == "emulator-5556" ? fixture("phone-2.xml") : fixture("phone-5.xml"));
      return exited(0);
    };
  }

  // The manager is built at the first call and then kept, so a test can prepare labels and files
  // before it exists, and several reads in one test share its state.
  BalanceManager& balances() {
    if (!manager_) {
      ReaderHooks hooks;
      // Each read draws a fresh port; if two shared one, the later forward would overwrite the
      // earlier serial and the wrong phone would seem to show the page.
      hooks.draw_port = [this] { return next_port++; };
      hooks.port_in_use = [](int) -> awaitable<bool> { co_return false; };
      hooks.get_targets = [this](int port) -> awaitable<std::string> {
        // The peak is taken before the sleep and the count lowered after it, so reads that overlap
        // during the 20 ms are seen together.
        ++reading;
        max_reading = std::max(max_reading, reading);
        co_await core::sleep(std::chrono::milliseconds(20));  // lets other reads start meanwhile
        --reading;
        // An empty target list means no page to ask, so the saldo of emulator-5556 has to come
        // from its screen dump. A port never forwarded yields an empty serial here and ends the
        // same way.
        if (forwarded[port] != "emulator-5554") co_return std::string();
        co_return R"([{"type":"page","url":"https://www.snai.test/","webSocketDebuggerUrl":"ws://127.0.0.1:1/devtools/page/A"}])";
      };
      // The value sits two results deep, as in a DevTools evaluation reply: the outer one belongs
      // to the message, the inner one to the evaluated expression.
      hooks.request = [](int, std::string, std::string, int) -> awaitable<std::optional<nlohmann::json>> {
        nlohmann::json value = {{"saldo", "€ 118,00"}, {"site", "www.snai.test"}};
        co_return nlohmann::json{{"id", 1}, {"result", {{"result", {{"value", value}}}}}};
      };
      manager_ = std::make_unique<BalanceManager>(settings, manager(), std::move(hooks));
    }
    return *manager_;
  }

  // The sink is tied to the fixture's members, so a test can look at the final progress after the
  // read. Capturing by reference is sound because run returns only once it has the outcome.
  ReadOutcome read(std::vector<std::string> serials = {}, int workers = 2) {
    ProgressSink sink{running, done, total, current};
    return run([&, serials]() { return balances().read_balances(serials, workers, sink); });
  }

  int next_port = 39300;
  std::map<int, std::string> forwarded;
  int reading = 0, max_reading = 0;
  // The starting values of running, done and total are ones a finished read cannot leave behind,
  // so the checks show that they were really written.
  bool running = true;
  int done = -1, total = -1;
  std::string current = "x";
  // Declared last and so destroyed first, while the members that its hooks reach through this
  // still exist.
  std::unique_ptr<BalanceManager> manager_;
};

TEST_F(BalanceRead, ThreePhonesOneWithoutBalanceGiveTwoRowsInBothFiles) {
  // The poll fills the device records; without it there would be no online phone to select and no
  // record to label.
  poll();
  manager().set_label("emulator-5556", "Giulia");
  const ReadOutcome outcome = read();
  // Only readings with a saldo count as saved: emulator-5558 is among the results with a null
  // saldo but gets no row in either file.
  EXPECT_EQ(outcome.saved, 2);
  EXPECT_EQ(outcome.save_error, "");
  EXPECT_EQ(outcome.file, (home.path() / ".tessaro" / "balances.csv").string());
  ASSERT_EQ(outcome.results.size(), 3u);  // the offline phone is not read
  // ordered_json compares its keys in order too, so this also fixes the order of the fields.
  EXPECT_EQ(outcome.results[0], (nlohmann::ordered_json{{"serial", "emulator-5554"},
                                                        {"nome", manager().device("emulator-5554")->display_name()},
                                                        {"saldo", "118.00"},
                                                        {"bookmaker", "SNAI"},
                                                        {"username", ""}}));
  EXPECT_EQ(outcome.results[1]["saldo"], "1250.00");
  EXPECT_EQ(outcome.results[1]["nome"], "Giulia");
  EXPECT_TRUE(outcome.results[2]["saldo"].is_null());

  const std::string history = tessaro::test_support::file_text(home.path() / ".tessaro" / "balances.csv");
  EXPECT_EQ(std::count(history.begin(), history.end(), '\n'), 3);  // header and two rows
  EXPECT_NE(history.find(",emulator-5554,"), std::string::npos);
  EXPECT_NE(history.find(",emulator-5556,Giulia,Sisal,giulia_r,1250.00\r\n"), std::string::npos);
  const std::string snapshot = tessaro::test_support::file_text(home.path() / ".tessaro" / "saldi_ledger.csv");
  EXPECT_NE(snapshot.find(",SNAI,118\r\n"), std::string::npos) << snapshot;  // 118.00 written 118
  EXPECT_NE(snapshot.find("GIULIA,SISAL,1250\r\n"), std::string::npos) << snapshot;

  // The state holds both, stamped like the rows, and is saved.
  const auto& state = balances().balances();
  ASSERT_TRUE(state.contains("emulator-5556"));
  EXPECT_EQ(state["emulator-5556"]["saldo"], "1250.00");
  EXPECT_FALSE(state.contains("emulator-5558"));
  EXPECT_EQ(state["emulator-5554"]["timestamp"].get<std::string>()[10], 'T');
  // What was saved equals what is held in memory, so a restart would begin from the same balances.
  EXPECT_EQ(load_balances_state(), state);

  EXPECT_FALSE(running);
  // Progress counts phones read, not balances found, hence 3 although only two were saved.
  EXPECT_EQ(done, 3);
  EXPECT_EQ(total, 3);
}

TEST_F(BalanceRead, OnlyTheWantedOnlinePhonesAreRead) {
  poll();
  // One phone is online, one offline and one unknown. The last two are left out without an error
  // entry, and the total counts only what remains.
  const ReadOutcome outcome = read({"emulator-5556", "emulator-5560", "emulator-9999"});
  ASSERT_EQ(outcome.results.size(), 1u);
  EXPECT_EQ(outcome.results[0]["serial"], "emulator-5556");
  EXPECT_EQ(total, 1);
}

TEST_F(BalanceRead, ReadsRunAtMostWorkersAtATime) {
  poll();
  // Three phones are online, so 3 is the highest peak possible. Testing for equality shows both
  // that the limit holds and that the reads really overlap up to it.
  for (int workers : {1, 2, 3}) {
    max_reading = 0;
    read({}, workers);
    EXPECT_EQ(max_reading, workers) << workers;
  }
}

TEST_F(BalanceRead, AFileThatCannotBeWrittenIsReportedAndTheStateStillUpdated) {
  poll();
  // A directory at the path of the history file makes opening it for writing fail, whatever the
  // user's rights.
  std::filesystem::create_directories(home.path() / ".tessaro" / "balances.csv");  // in the way
  const ReadOutcome outcome = read();
  EXPECT_EQ(outcome.saved, 0);
  // rfind with position 0 matches only at the start, so a result of 0 means that the message
  // begins with this prefix; the rest is the system's own reason.
  EXPECT_EQ(outcome.save_error.rfind("CSV non salvato (file in uso?): ", 0), 0u) << outcome.save_error;
  EXPECT_TRUE(log.has_prefix("CSV non salvato (file in uso?): "));
  EXPECT_TRUE(balances().balances().contains("emulator-5554"));
  // Once the history has failed, the snapshot is not written either, so the two files do not drift
  // apart.
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".tessaro" / "saldi_ledger.csv"));
}

TEST(BalanceWorkers, WholeNumbersAtLeastOneDefaultTwo) {
  test_support::ScopedEnv env;
  env.unset("TESSARO_BALANCE_WORKERS");
  EXPECT_EQ(balance_workers(), 2);
  // Numbers below one are raised to 1 and blanks around a number are ignored, but text that is no
  // whole number gives nullopt instead of the default, so the caller can tell a bad setting from
  // an absent one.
  const std::vector<std::pair<std::string, std::optional<int>>> cases = {
      {"4", 4}, {"0", 1}, {"-3", 1}, {" 3 ", 3}, {"abc", std::nullopt}, {"2.5", std::nullopt}, {"", std::nullopt}};
  for (const auto& [text, expected] : cases) {
    env.set("TESSARO_BALANCE_WORKERS", text);
    EXPECT_EQ(balance_workers(), expected) << "'" << text << "'";
  }
}

}  // namespace
}  // namespace tessaro::balances
