// The ledger accounts file exported from the ledger site ("nickname",
// "bookmaker", "accountId" columns; others ignored) and the account map
// built from it.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tessaro::balances {

struct LedgerAccount {
  std::string nickname;
  std::string bookmaker;
  std::string account_id;
};

struct LedgerAccounts {
  std::vector<LedgerAccount> rows;  // in file order
  // (nickname, bookmaker), both trimmed and lower-cased -> account id; a
  // later row with the same pair wins.
  std::map<std::pair<std::string, std::string>, std::string> map;
  // Why the file could not be read whole (rows read before stay).
  std::string error;
  bool loaded = false;  // a file was there and was read
};

// The file named by the setting: a relative name lies in the configuration
// folder; an empty name gives nothing.
std::filesystem::path ledger_accounts_path(const std::string& setting);
LedgerAccounts load_ledger_accounts(const std::filesystem::path& path);
// Same, from the file's text.
LedgerAccounts parse_ledger_accounts(std::string_view text);

}  // namespace tessaro::balances
