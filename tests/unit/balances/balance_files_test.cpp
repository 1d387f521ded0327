// The balance files' formats (quoting, CR LF, no byte-order mark, the
// header only once, the snapshot's rules), the state file and the ledger
// accounts file.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "balances/balance_files.hpp"
#include "balances/csv_text.hpp"
#include "balances/ledger_accounts.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"
#include "file_text.hpp"

namespace tessaro::balances {
namespace {

// Both members exist before the constructor body runs, so home.path() is valid when HOME is set.
// From then on the code under test resolves .tessaro inside the temporary directory, which is
// where config() looks as well.
class BalanceFiles : public ::testing::Test {
 protected:
  BalanceFiles() { env.set("HOME", home.path().string()); }
  std::filesystem::path config() const { return home.path() / ".tessaro"; }
  test_support::ScopedEnv env;
  test_support::TempDir home{"tessaro-balance-files-"};
};

TEST(CsvText, QuotesOnlyWhatMustBeQuoted) {
  // A comma, a quote or a line break forces quoting, and inner quotes are doubled; a blank alone
  // does not. The last, empty field shows only as the comma before CR LF.
  EXPECT_EQ(csv_line({"a", "b c", "d,e", "say \"hi\"", "two\nlines", ""}),
            "a,b c,\"d,e\",\"say \"\"hi\"\"\",\"two\nlines\",\r\n");
  // The input mixes what a reader may meet: a byte-order mark, which must not stick to "nickname",
  // a blank line, which gives no record, and a final record ended by LF alone. A line break inside
  // quotes belongs to the field.
  const auto records = parse_csv("\xEF\xBB\xBFnickname,bookmaker\r\n\"Rossi, M\",\"a \"\"b\"\"\"\r\n\r\nx,\"multi\nline\"\n");
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], (std::vector<std::string>{"nickname", "bookmaker"}));
  EXPECT_EQ(records[1], (std::vector<std::string>{"Rossi, M", "a \"b\""}));
  EXPECT_EQ(records[2], (std::vector<std::string>{"x", "multi\nline"}));
}

TEST_F(BalanceFiles, HistoryGetsItsHeaderOnceAndEveryRowAppended) {
  // The initialiser follows the column order of the header: timestamp, serial, nome, bookmaker,
  // username, saldo. A swapped pair would still compile, since the values are all text.
  const std::vector<BalanceRow> first = {{"2025-03-01T14:05:09", "emulator-5554", "Mario, banco 2", "SNAI", "", "118.00"}};
  ASSERT_TRUE(append_balances(first).ok());
  const std::vector<BalanceRow> second = {{"2025-03-01T15:00:00", "emulator-5556", "Luigi", "Sisal", "l\"g", "118.50"}};
  // The second call finds the file already there, so it must add its row without a second header.
  const FileWrite written = append_balances(second);
  ASSERT_TRUE(written.ok()) << written.error;
  EXPECT_EQ(written.path, config() / "balances.csv");
  EXPECT_EQ(tessaro::test_support::file_text(written.path),
            "timestamp,serial,nome,bookmaker,username,saldo\r\n"
            "2025-03-01T14:05:09,emulator-5554,\"Mario, banco 2\",SNAI,,118.00\r\n"
            "2025-03-01T15:00:00,emulator-5556,Luigi,Sisal,\"l\"\"g\",118.50\r\n");
}

// The amount is shortened only when its decimals are zero: 118.00 becomes 118, but 118.50 keeps
// both digits. A row without a saldo is written as 0, so the last column is filled in each line.
TEST_F(BalanceFiles, SnapshotNamesUpperCasedBookmakerWithoutBlanksWholeEurosShort) {
  const std::vector<BalanceRow> fixed = {
      {"t", "emulator-5554", "Mario", "William Hill", "", "118.00"},
      {"t", "emulator-5556", "", "Sisal", "mario_88", "118.50"},  // no display name: the user name
      {"t", "emulator-5558", "", "", "", "0.00"},                 // neither: the serial
      {"t", "emulator-5560", "Città", "", "", ""},
  };
  const FileWrite written = write_ledger_csv(fixed);
  ASSERT_TRUE(written.ok()) << written.error;
  const std::string text = tessaro::test_support::file_text(written.path);
  EXPECT_EQ(text,
            "nickname,bookmaker,saldo\r\n"
            "MARIO,WILLIAMHILL,118\r\n"
            "MARIO_88,SISAL,118.50\r\n"
            "EMULATOR-5558,,0\r\n"
            "CITTà,,0\r\n");  // ASCII upper-casing leaves other letters alone
  EXPECT_NE(text.substr(0, 3), "\xEF\xBB\xBF");
  // Rewritten whole each time.
  ASSERT_TRUE(write_ledger_csv({fixed[0]}).ok());
  // Only the one row passed remains; the other three from the first call are gone, unlike the
  // history, which grows.
  EXPECT_EQ(tessaro::test_support::file_text(written.path), "nickname,bookmaker,saldo\r\nMARIO,WILLIAMHILL,118\r\n");
}

TEST_F(BalanceFiles, StateRoundTripsAndABrokenFileReadsAsEmpty) {
  // No state file has been written yet, so a missing file reads the same as a broken one.
  EXPECT_EQ(load_balances_state(), nlohmann::ordered_json::object());
  nlohmann::ordered_json state;
  state["emulator-5554"] = {{"saldo", "87.40"}, {"bookmaker", "SNAI"}, {"username", ""}, {"nome", "Nicolò"},
                            {"timestamp", "2025-03-01T14:05:09"}};
  // Saving returns the error text, and empty means success.
  ASSERT_EQ(save_balances_state(state), "");
  const std::string text = tessaro::test_support::file_text(config() / "balances_state.json");
  // The expected text fixes the two-space indent and the insertion order of the keys: "saldo"
  // comes first because it was set first. A sorting json type would begin with "bookmaker".
  EXPECT_NE(text.find("\n  \"emulator-5554\": {\n    \"saldo\": \"87.40\""), std::string::npos) << text;
  EXPECT_NE(text.find("Nicolò"), std::string::npos);  // not escaped
  EXPECT_EQ(load_balances_state(), state);
  // The temporary stream closes at the end of this statement, so the broken text is on disk before
  // the next load.
  std::ofstream(config() / "balances_state.json") << "{ not json";
  EXPECT_EQ(load_balances_state(), nlohmann::ordered_json::object());
}

TEST_F(BalanceFiles, LedgerAccountsKeepEveryRowAndMapTrimmedLowerPairsLastWins) {
  const auto accounts = parse_ledger_accounts(
      "id,nickname,bookmaker,accountId,note\r\n"
      "1, Mario ,SNAI, acc-1 ,x\r\n"
      "2,mario,snai,acc-2,later row wins\r\n"
      "3,,Sisal,acc-3,no nickname\r\n"
      "4,Luigi,\"William Hill\",acc-4,\r\n");
  // Four rows give two map entries: rows 1 and 2 share the pair mario + snai once trimmed and
  // lower-cased, and row 3 has no nickname to be found by.
  ASSERT_EQ(accounts.rows.size(), 4u);
  // The rows keep the text as read, blanks included; only the map's keys and values are trimmed.
  EXPECT_EQ(accounts.rows[0].nickname, " Mario ");
  EXPECT_EQ(accounts.map.size(), 2u);
  EXPECT_EQ(accounts.map.at({"mario", "snai"}), "acc-2");
  EXPECT_EQ(accounts.map.at({"luigi", "william hill"}), "acc-4");

  // An empty setting stays an empty path instead of turning into the .tessaro directory itself. A
  // bare file name is looked up in that directory, and an absolute path is used unchanged.
  EXPECT_EQ(ledger_accounts_path(""), std::filesystem::path());
  EXPECT_EQ(ledger_accounts_path("ledger_accounts.csv"), config() / "ledger_accounts.csv");
  EXPECT_EQ(ledger_accounts_path("/srv/conti.csv"), std::filesystem::path("/srv/conti.csv"));
  // A missing file is told by the loaded flag, not by an exception.
  EXPECT_FALSE(load_ledger_accounts(config() / "missing.csv").loaded);
}

}  // namespace
}  // namespace tessaro::balances
