// Pushing balances to the remote ledger: per read (`_sync_balance`), per
// ledger nickname (`sync_ledger_user`) and for every nickname of the ledger
// accounts file (`sync_ledger_all`).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "balances/account_reader.hpp"
#include "balances/ledger_accounts.hpp"
#include "balances/ledger_endpoint.hpp"

namespace tessaro::config {
struct AppSettings;
}

namespace tessaro::balances {

class LedgerSync {
 public:
  // Reads the ledger accounts file named by the settings (and logs it).
  // `transport` empty: the platform HTTPS client.
  LedgerSync(config::AppSettings& settings, devices::AdbManager& adb, BalanceReader& reader,
             HttpsTransport transport = {});

  std::vector<std::string> get_ledger_nicknames() const;
  awaitable<nlohmann::ordered_json> sync_ledger_user(std::string nickname);
  awaitable<std::vector<nlohmann::ordered_json>> sync_ledger_all();
  // Sends one reading, when the ledger is configured and knows the phone's
  // account (or the user id); failures end in the log only.
  awaitable<void> _sync_balance(std::string serial, AccountInfo info, std::optional<std::string> account_id = {});

  const LedgerAccounts& accounts() const { return accounts_; }

 private:
  // The first record, in map order, whose display name is the nickname.
  devices::DeviceState* phone_named(const std::string& nickname);

  config::AppSettings& settings_;
  devices::AdbManager& adb_;
  BalanceReader& reader_;
  HttpsTransport transport_;
  LedgerAccounts accounts_;
};

}  // namespace tessaro::balances
