// The balance files; see balance_files.hpp. Both CSV files are UTF-8 without
// a byte-order mark and end their lines with CR LF (the download adds the
// mark for spreadsheet programs).
#include "balances/balance_files.hpp"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "balances/csv_text.hpp"
#include "config/config_dir.hpp"
#include "core/json_text.hpp"

namespace tessaro::balances {

namespace fs = std::filesystem;

namespace {

std::string upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

std::string write_failure(const fs::path& path) {
  return fmt::format("impossibile scrivere {}", path.string());
}

}  // namespace

fs::path balances_csv_path() { return config::config_dir() / BALANCES_CSV; }
fs::path ledger_csv_path() { return config::config_dir() / LEDGER_CSV; }

FileWrite append_balances(const std::vector<BalanceRow>& rows) {
  FileWrite result{balances_csv_path(), {}};
  std::error_code ec;
  fs::create_directories(result.path.parent_path(), ec);
  // The whole file is written again and renamed over the old one: an append
  // cut by a crash or a power loss would leave half a row, and the next
  // append would glue its first row to it.
  std::string text;
  if (fs::exists(result.path, ec)) {
    std::ifstream in(result.path, std::ios::binary);
    std::ostringstream old;
    old << in.rdbuf();
    if (!in) {
      result.error = write_failure(result.path);
      return result;
    }
    text = old.str();
  }
  if (text.empty()) text = csv_line({"timestamp", "serial", "nome", "bookmaker", "username", "saldo"});
  for (const auto& r : rows) text += csv_line({r.timestamp, r.serial, r.nome, r.bookmaker, r.username, r.saldo});
  if (!core::write_file_atomic(result.path, text, ec)) result.error = fmt::format("{}: {}", result.path.string(), ec.message());
  return result;
}

std::vector<std::string> ledger_fields(const BalanceRow& row) {
  const std::string& name = !row.nome.empty() ? row.nome : !row.username.empty() ? row.username : row.serial;
  std::string bookmaker;
  for (char c : upper(row.bookmaker))
    if (c != ' ' && c != '\t') bookmaker.push_back(c);
  std::string saldo = row.saldo.empty() ? "0" : row.saldo;
  if (saldo.size() > 3 && saldo.ends_with(".00")) saldo.resize(saldo.size() - 3);
  return {upper(name), bookmaker, saldo};
}

FileWrite write_ledger_csv(const std::vector<BalanceRow>& rows) {
  FileWrite result{ledger_csv_path(), {}};
  std::string text = csv_line({"nickname", "bookmaker", "saldo"});
  for (const auto& r : rows) text += csv_line(ledger_fields(r));
  std::error_code ec;
  fs::create_directories(result.path.parent_path(), ec);
  if (!core::write_file_atomic(result.path, text, ec)) result.error = fmt::format("{}: {}", result.path.string(), ec.message());
  return result;
}

nlohmann::ordered_json load_balances_state() {
  std::ifstream in(config::config_dir() / BALANCES_STATE_FILE, std::ios::binary);
  if (!in) return nlohmann::ordered_json::object();
  std::ostringstream text;
  text << in.rdbuf();
  auto parsed = nlohmann::ordered_json::parse(text.str(), nullptr, false);
  if (!parsed.is_object()) return nlohmann::ordered_json::object();
  return parsed;
}

void remove_balance_temporaries() {
  core::remove_stale_temporaries(balances_csv_path());
  core::remove_stale_temporaries(ledger_csv_path());
  core::remove_stale_temporaries(config::config_dir() / BALANCES_STATE_FILE);
}

std::string save_balances_state(const nlohmann::ordered_json& state) {
  const fs::path path = config::config_dir() / BALANCES_STATE_FILE;
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (!core::write_file_atomic(path, core::json_dump_pretty(state), ec)) return fmt::format("{}: {}", path.string(), ec.message());
  return {};
}

}  // namespace tessaro::balances
