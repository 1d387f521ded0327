// The ledger accounts file; see ledger_accounts.hpp.
#include "balances/ledger_accounts.hpp"

#include <fstream>
#include <sstream>

#include "balances/csv_text.hpp"
#include "config/config_dir.hpp"
#include "core/json_text.hpp"
#include "platform/utf8_path.hpp"

namespace tessaro::balances {

namespace fs = std::filesystem;

// Turns the accounts CSV into rows and a lookup map. The setting gives a path, the loader reads
// that file as a whole, and the parser finds the columns by header name and fills both. An empty
// path or a missing file gives a default LedgerAccounts without an error; a file that cannot be
// opened sets one.
fs::path ledger_accounts_path(const std::string& setting) {
  if (setting.empty()) return {};
  fs::path path = platform::path_from_utf8(setting);
  if (path.is_relative()) path = config::config_dir() / path;
  return path;
}

LedgerAccounts parse_ledger_accounts(std::string_view text) {
  LedgerAccounts accounts;
  accounts.loaded = true;
  const auto records = parse_csv(text);
  if (records.empty()) return accounts;
  int nickname = -1, bookmaker = -1, account = -1;
  for (std::size_t i = 0; i < records[0].size(); ++i) {
    const std::string name = core::trim(records[0][i]);
    // Names must match exactly, case included. A column not found stays -1 and reads as empty
    // below, as does a field beyond the end of a short record.
    if (name == "nickname") nickname = static_cast<int>(i);
    else if (name == "bookmaker") bookmaker = static_cast<int>(i);
    else if (name == "accountId") account = static_cast<int>(i);
  }
  auto column = [](const std::vector<std::string>& r, int i) { return i >= 0 && i < static_cast<int>(r.size()) ? r[i] : std::string(); };
  for (std::size_t n = 1; n < records.size(); ++n) {
    LedgerAccount row{column(records[n], nickname), column(records[n], bookmaker), column(records[n], account)};
    const std::string nick = core::to_lower(core::trim(row.nickname));
    const std::string book = core::to_lower(core::trim(row.bookmaker));
    // The rows keep the text as read, only the key is normalised: " Alfa " and "SNAI" give
    // {"alfa", "snai"}. A row lacking either part stays in rows only.
    if (!nick.empty() && !book.empty()) accounts.map[{nick, book}] = core::trim(row.account_id);
    accounts.rows.push_back(std::move(row));
  }
  return accounts;
}

LedgerAccounts load_ledger_accounts(const fs::path& path) {
  if (path.empty()) return {};
  std::error_code ec;
  if (!fs::exists(path, ec)) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    LedgerAccounts failed;
    failed.error = "impossibile leggere " + platform::utf8_of(path);
    return failed;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return parse_ledger_accounts(text.str());
}

}  // namespace tessaro::balances
