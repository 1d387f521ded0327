// The balance side of the adb worker: the reader, the balance state (saved
// in "balances_state.json"), the ledger sync and the balance-read request
// over many phones with its progress.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "balances/account_reader.hpp"
#include "balances/ledger_sync.hpp"

namespace tessaro::balances {

// Where a balance-read request reports how far it got (the application's
// progress record, read by the progress route while the reads run).
struct ProgressSink {
  bool& running;
  int& done;
  int& total;
  std::string& current;
};

// The answer of one balance-read request.
struct ReadOutcome {
  nlohmann::ordered_json results = nlohmann::ordered_json::array();
  int saved = 0;
  std::string save_error;
  std::string file;  // full path of "balances.csv"
  nlohmann::ordered_json to_json() const;
};

class BalanceManager {
 public:
  BalanceManager(config::AppSettings& settings, devices::AdbManager& adb, ReaderHooks reader_hooks = {},
                 HttpsTransport transport = {});
  ~BalanceManager();

  // Hooks the automatic read to the tracker's online hook, on `executor`.
  void start(core::Executor executor);
  void stop();

  BalanceReader& reader() { return *reader_; }
  LedgerSync& ledger() { return *ledger_; }
  // serial -> balance entry (not a copy).
  nlohmann::ordered_json& balances() { return balances_; }

  // Reads the online phones (only `serials` when not empty), `workers` at a
  // time, appends the found balances to "balances.csv", rewrites
  // "saldi_ledger.csv" and updates the balance state.
  awaitable<ReadOutcome> read_balances(std::vector<std::string> serials, int workers, ProgressSink progress);

 private:
  void remember(const std::string& serial, const AccountInfo& info, const std::string& nome,
                const std::string& timestamp);
  void save_state();

  config::AppSettings& settings_;
  devices::AdbManager& adb_;
  std::unique_ptr<BalanceReader> reader_;
  std::unique_ptr<LedgerSync> ledger_;
  nlohmann::ordered_json balances_;
};

// TESSARO_BALANCE_WORKERS: the number of parallel reads (default 2, at
// least 1); absent when the variable is not a whole number.
std::optional<int> balance_workers();

}  // namespace tessaro::balances
