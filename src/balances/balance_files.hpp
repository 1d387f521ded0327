// The balance files in the configuration folder: the reading history
// "balances.csv", the ledger import snapshot "saldi_ledger.csv" and the
// current state "balances_state.json".
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessaro::balances {

inline constexpr const char* BALANCES_CSV = "balances.csv";
inline constexpr const char* LEDGER_CSV = "saldi_ledger.csv";
inline constexpr const char* BALANCES_STATE_FILE = "balances_state.json";

// One phone's reading in one balance-read request.
struct BalanceRow {
  std::string timestamp;  // the request's, ISO 8601 to the second
  std::string serial;
  std::string nome;  // display name
  std::string bookmaker;
  std::string username;
  std::string saldo;  // normalised, "1234.56"
};

// Where it is written, and why it was not (empty when it was).
struct FileWrite {
  std::filesystem::path path;
  std::string error;
  bool ok() const { return error.empty(); }
};

std::filesystem::path balances_csv_path();
std::filesystem::path ledger_csv_path();

// Appends the rows to "balances.csv"; the header only when it creates it.
FileWrite append_balances(const std::vector<BalanceRow>& rows);
// Rewrites "saldi_ledger.csv" from the rows.
FileWrite write_ledger_csv(const std::vector<BalanceRow>& rows);

// The snapshot row of a reading: nickname (display name, else user name,
// else serial, upper-cased), bookmaker upper-cased without blanks, saldo
// without a final ".00".
std::vector<std::string> ledger_fields(const BalanceRow& row);

// serial -> {saldo, bookmaker, username, nome, timestamp}; an empty object
// when the file is missing or unusable.
nlohmann::ordered_json load_balances_state();
// Removes what a write cut by a crash left beside the three files (the
// service's start, before any write).
void remove_balance_temporaries();
// Empty on success, else why it could not be written.
std::string save_balances_state(const nlohmann::ordered_json& state);

}  // namespace tessaro::balances
