// What the balance reader takes from a phone's screen and from the ledger
// site's accounts file: the UI dump, the amounts, greetings and packages in
// it, and the accounts CSV. Any text gives an answer or nothing, never a
// crash; a normalised amount is always digits, a point and two decimals.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "balances/amounts.hpp"
#include "balances/bookmakers.hpp"
#include "balances/csv_text.hpp"
#include "balances/ledger_accounts.hpp"
#include "balances/screen_dump.hpp"

using namespace tessaro::balances;

namespace {

void check_amount(const std::optional<std::string>& amount) {
  if (!amount) return;
  const std::string& a = *amount;
  const auto point = a.find('.');
  if (point == std::string::npos || point == 0 || a.size() - point != 3) std::abort();
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i != point && (a[i] < '0' || a[i] > '9')) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const DumpReading reading = read_dump(text);
  check_amount(reading.saldo);
  check_amount(saldo_from_position(text));
  for (const auto& node : dump_nodes(text)) (void)node.text.size();
  const std::string hierarchy = hierarchy_of(text);
  if (hierarchy.size() > text.size()) std::abort();
  (void)dump_packages(text);
  (void)bookmaker_from_package(text);

  check_amount(normalize_amount(text));
  if (auto decimal = first_decimal_amount(text)) check_amount(normalize_amount(*decimal));
  if (auto currency = first_currency_amount(text); currency && currency->size() < 2) std::abort();
  (void)greeting_name(text);
  (void)has_balance_keyword(text);
  (void)has_user_keyword(text);

  (void)parse_csv(text);
  const LedgerAccounts accounts = parse_ledger_accounts(text);
  if (accounts.map.size() > accounts.rows.size()) std::abort();
  return 0;
}
