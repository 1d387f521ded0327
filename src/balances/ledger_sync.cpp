// The ledger sync; see ledger_sync.hpp. The key is put only into the
// request's header: no log line, answer or file carries it.
#include "balances/ledger_sync.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <set>

#include <fmt/format.h>

#include "balances/worker_call.hpp"
#include "config/settings.hpp"
#include "core/json_text.hpp"
#include "devices/adb_manager.hpp"
#include "logging/log_manager.hpp"
#include "platform/env_var.hpp"

namespace tessaro::balances {

using logging::logs;

// Reads phones' balances and posts them as JSON to the remote ledger. The constructor loads the
// accounts CSV once, and the later lookups work on that copy. A sync of all nicknames goes through
// the single sync, which finds the phone, has the reader take the balance, picks the account by
// nickname and bookmaker, and hands over to the push. The push takes address and token from the
// settings at each call and posts on the worker pool, so the service loop goes on meanwhile.
LedgerSync::LedgerSync(config::AppSettings& settings, devices::AdbManager& adb, BalanceReader& reader,
                       HttpsTransport transport)
    : settings_(settings), adb_(adb), reader_(reader), transport_(std::move(transport)) {
  if (!transport_) {
    // The request arrives const, so a copy is changed. The variable is looked up at each call;
    // when it is unset or empty, ca_file keeps the value the request came with.
    transport_ = [](const platform::HttpsRequest& request) {
      platform::HttpsRequest trusted = request;
      // A test CA to trust instead of the system's; verification stays on.
      if (auto ca = platform::env_var("TESSARO_LEDGER_CA_FILE"); ca && !ca->empty()) trusted.ca_file = *ca;
      return platform::https_request(trusted);
    };
  }
  const auto path = ledger_accounts_path(settings_.ledger_accounts_csv);
  accounts_ = load_ledger_accounts(path);
  if (accounts_.loaded) logs().info(fmt::format("Caricati {} conti Ledger da CSV", accounts_.rows.size()));
  if (!accounts_.error.empty()) logs().warn(fmt::format("Errore caricamento CSV Ledger: {}", accounts_.error));
}

// The set sorts and drops repeats, so a nickname with accounts at three bookmakers comes out once.
// Names are compared after trimming but with their case kept; blank ones are left out.
std::vector<std::string> LedgerSync::get_ledger_nicknames() const {
  std::set<std::string> names;
  for (const auto& row : accounts_.rows) {
    std::string name = core::trim(row.nickname);
    if (!name.empty()) names.insert(std::move(name));
  }
  return {names.begin(), names.end()};
}

// Both sides are trimmed and lower-cased, so " Phone7" finds a phone shown as "PHONE7". Null when
// no display name matches.
devices::DeviceState* LedgerSync::phone_named(const std::string& nickname) {
  const std::string wanted = core::to_lower(core::trim(nickname));
  for (auto& record : adb_.devices()) {
    if (core::to_lower(core::trim(record.display_name())) == wanted) return &record;
  }
  return nullptr;
}

awaitable<nlohmann::ordered_json> LedgerSync::sync_ledger_user(std::string nickname) {
  devices::DeviceState* phone = phone_named(nickname);
  if (!phone)
    co_return nlohmann::ordered_json{{"ok", false},
                                     {"error", fmt::format("Telefono '{}' non online o nome non trovato", nickname)},
                                     {"nickname", nickname}};
  // Everything after the first co_await works with this copy and not with the phone pointer,
  // because the device list may change while the read is suspended.
  const std::string serial = phone->serial();
  if (phone->status != devices::DeviceStatus::ONLINE)
    co_return nlohmann::ordered_json{{"ok", false},
                                     {"error", fmt::format("Telefono '{}' non online", nickname)},
                                     {"nickname", nickname},
                                     {"serial", serial}};
  AccountInfo info = co_await reader_.read_account_info(serial);
  if (!info.saldo)
    co_return nlohmann::ordered_json{
        {"ok", false}, {"error", "Saldo non trovato a schermo"}, {"nickname", nickname}, {"serial", serial}};
  const std::string bookmaker = core::to_lower(core::trim(info.bookmaker));
  // Both parts of the key are trimmed and lower-cased: "Phone7 " with bookmaker "Bet" looks up
  // {"phone7", "bet"}.
  auto account = accounts_.map.find({core::to_lower(core::trim(nickname)), bookmaker});
  if (account == accounts_.map.end())
    co_return nlohmann::ordered_json{{"ok", false},
                                     {"error", fmt::format("Nessun conto CSV per {} + {}", nickname, bookmaker)},
                                     {"nickname", nickname},
                                     {"serial", serial},
                                     {"bookmaker", bookmaker}};
  const std::string account_id = account->second;
  // The push reports its failures to the log only, so "ok" below means that a balance was read and
  // an account found, not that the ledger accepted it.
  co_await _sync_balance(serial, info, account_id);
  co_return nlohmann::ordered_json{{"ok", true},          {"nickname", nickname}, {"serial", serial},
                                   {"bookmaker", bookmaker}, {"saldo", *info.saldo}, {"accountId", account_id}};
}

awaitable<std::vector<nlohmann::ordered_json>> LedgerSync::sync_ledger_all() {
  std::vector<nlohmann::ordered_json> results;
  for (const std::string& nickname : get_ledger_nicknames()) {
    if (!phone_named(nickname)) {
      results.push_back({{"ok", false}, {"error", "Telefono non online"}, {"nickname", nickname}});
      continue;
    }
    // One phone at a time: the next nickname starts when this one is done, so the results keep the
    // sorted order of the nicknames.
    auto result = co_await sync_ledger_user(nickname);
    results.push_back(std::move(result));
  }
  co_return results;
}

awaitable<void> LedgerSync::_sync_balance(std::string serial, AccountInfo info, std::optional<std::string> account_id) {
  const std::string url = settings_.ledger_sync_url;
  const std::string token = settings_.ledger_sync_token;
  if (url.empty() || token.empty() || !info.saldo) co_return;
  // The account is chosen in this order: the caller's id, the id mapped to the serial in the
  // settings, then the general user id. With none of the three, nothing is sent.
  if (!account_id) {
    if (auto mapped = settings_.ledger_account_map.find(serial); mapped != settings_.ledger_account_map.end())
      account_id = mapped->second;
  }
  if (!account_id && settings_.ledger_user_id.empty()) co_return;
  if (auto refusal = ledger_url_refusal(url); !refusal.empty()) {
    logs().warn(fmt::format("Sincronizzazione Ledger rifiutata: {}", refusal), serial, 60.0);
    co_return;
  }

  nlohmann::ordered_json record;
  double amount = 0;
  // from_chars takes a point as the decimal mark whatever the process locale, so "12.50" becomes
  // 12.5.
  std::from_chars(info.saldo->data(), info.saldo->data() + info.saldo->size(), amount);
  record["saldo"] = amount;
  record["bookmaker"] = info.bookmaker;
  record["username"] = info.username;
  record["timestamp"] = core::local_time_format(std::time(nullptr), "%Y-%m-%dT%H:%M:%S");
  if (account_id) {
    record["accountId"] = *account_id;
  } else {
    record["userId"] = settings_.ledger_user_id;
    const devices::DeviceState* phone = adb_.get_device(serial);
    record["nome"] = phone ? phone->display_name() : serial;
  }
  // Invalid UTF-8 in a name becomes the replacement character; the default handler would throw
  // here.
  const std::string body = record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // The lambda below holds its own copies, so it reads neither this object nor the settings from
  // the worker thread.
  HttpsTransport transport = transport_;
  // Named: g++ 12 destroys a temporary inside a co_await expression twice.
  std::function<std::string()> post = [url, token, body, transport]() {
    return post_to_ledger(url, token, body, transport);
  };
  const std::string failure = co_await on_worker<std::string>(std::move(post));
  if (failure.empty()) logs().success("Saldo sincronizzato con Ledger", serial);
  else logs().warn(fmt::format("Sincronizzazione Ledger fallita: {}", failure), serial);
}

}  // namespace tessaro::balances
