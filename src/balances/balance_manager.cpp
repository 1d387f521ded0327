// The balance-read request and the balance state; see balance_manager.hpp.
#include "balances/balance_manager.hpp"

#include <charconv>
#include <ctime>

#include <fmt/format.h>

#include "balances/balance_files.hpp"
#include "core/json_text.hpp"
#include "core/semaphore.hpp"
#include "core/timing.hpp"
#include "devices/adb_manager.hpp"
#include "logging/log_manager.hpp"
#include "platform/env_var.hpp"

namespace tessaro::balances {

using logging::logs;

// Reads the balances of online phones and keeps the latest one per serial. A request picks the
// phones, runs the reads in parallel under a semaphore, writes the found rows to the CSV files,
// then copies them into balances_ and saves that. Automatic reads take a shorter path: the online
// hook set by start() schedules one in the reader, whose on_auto_read callback updates and saves
// the same balances_ without touching the CSV files.
nlohmann::ordered_json ReadOutcome::to_json() const {
  return {{"results", results}, {"saved", saved}, {"save_error", save_error}, {"file", file}};
}

std::optional<int> balance_workers() {
  const auto text = platform::env_var("TESSARO_BALANCE_WORKERS");
  if (!text) return 2;
  const std::string value = core::trim(*text);
  int workers = 0;
  const char* first = value.data();
  // from_chars rejects a leading plus, so it is skipped here: " +4 " gives 4.
  if (!value.empty() && value[0] == '+') ++first;
  auto [end, ec] = std::from_chars(first, value.data() + value.size(), workers);
  // The whole text has to be consumed: "3x", a blank value and a number too big for int give
  // nullopt, while "0" passes and is raised to 1 below.
  if (value.empty() || ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return std::max(1, workers);
}

BalanceManager::BalanceManager(config::AppSettings& settings, devices::AdbManager& adb, ReaderHooks reader_hooks,
                               HttpsTransport transport)
    : settings_(settings),
      adb_(adb),
      reader_(std::make_unique<BalanceReader>(adb, std::move(reader_hooks))),
      ledger_(std::make_unique<LedgerSync>(settings, adb, *reader_, std::move(transport))),
      // (A crash's leftovers go before the state is read.)
      balances_((remove_balance_temporaries(), load_balances_state())) {
  // Set here and not when the reader is built, because ledger_ is itself built from *reader_ and
  // so comes after it.
  reader_->on_read = [this](std::string serial, AccountInfo info) -> awaitable<void> {
    return ledger_->_sync_balance(std::move(serial), std::move(info));
  };
  // A phone that adb_ no longer lists is stored under its serial as name. The timestamp has a
  // blank where read_balances writes a "T", so balances_ can hold both forms.
  reader_->on_auto_read = [this](const std::string& serial, const AccountInfo& info) {
    const devices::DeviceState* phone = adb_.get_device(serial);
    remember(serial, info, phone ? phone->display_name() : serial,
             core::local_time_format(std::time(nullptr), "%Y-%m-%d %H:%M:%S"));
    save_state();
  };
}

BalanceManager::~BalanceManager() { stop(); }

void BalanceManager::start(core::Executor executor) {
  reader_->attach(std::move(executor));
  adb_.set_online_hook([this](const std::string& serial) { reader_->_schedule_balance_read(serial); });
}

void BalanceManager::stop() {
  // The hook goes first, so that a phone coming online cannot schedule a new read after the
  // cancel. The destructor calls stop() too, so it may run twice.
  adb_.set_online_hook({});
  reader_->cancel_auto_reads();
}

void BalanceManager::remember(const std::string& serial, const AccountInfo& info, const std::string& nome,
                              const std::string& timestamp) {
  balances_[serial] = nlohmann::ordered_json{{"saldo", info.saldo.value_or("")},
                                             {"bookmaker", info.bookmaker},
                                             {"username", info.username},
                                             {"nome", nome},
                                             {"timestamp", timestamp}};
}

void BalanceManager::save_state() {
  const std::string failure = save_balances_state(balances_);
  if (!failure.empty()) logs().warn(fmt::format("Salvataggio stato saldi fallito: {}", failure), "", 60.0);
}

awaitable<ReadOutcome> BalanceManager::read_balances(std::vector<std::string> serials, int workers,
                                                     ProgressSink progress) {
  // Taken once before the reads, so the rows of one request share a timestamp however long the
  // phones take.
  const std::string timestamp = core::local_time_format(std::time(nullptr), "%Y-%m-%dT%H:%M:%S");
  std::vector<devices::DeviceState*> selected;
  for (auto& record : adb_.devices()) {
    if (record.status != devices::DeviceStatus::ONLINE) continue;
    if (!serials.empty() && std::find(serials.begin(), serials.end(), record.serial()) == serials.end()) continue;
    selected.push_back(&record);
  }
  progress.running = true;
  progress.done = 0;
  progress.total = static_cast<int>(selected.size());
  progress.current.clear();

  // found[i] belongs to selected[i] whichever read ends first. The closures below refer to found,
  // slots and progress, which must live until gather is done.
  std::vector<AccountInfo> found(selected.size());
  auto ex = co_await boost::asio::this_coro::executor;
  core::AsyncSemaphore slots(ex, static_cast<std::size_t>(std::max(1, workers)));
  std::vector<std::function<awaitable<void>()>> reads;
  for (std::size_t i = 0; i < selected.size(); ++i) {
    reads.push_back([this, &slots, &found, &progress, i, serial = selected[i]->serial()]() -> awaitable<void> {
      auto permit = co_await slots.acquire();
      progress.current = serial;
      try {
        found[i] = co_await reader_->read_account_info(serial, 20.0, devices::LOCK_STATE);
      } catch (const std::exception& e) {
        // Cancellation has to travel on and end the request; another std::exception costs only
        // this phone, which gets an empty AccountInfo and still counts as done.
        if (core::is_cancellation(e)) throw;
        found[i] = AccountInfo{};
      }
      ++progress.done;
    });
  }
  try {
    co_await core::gather(std::move(reads));
  } catch (...) {
    progress.running = false;
    throw;
  }
  progress.running = false;

  ReadOutcome outcome;
  outcome.file = balances_csv_path().string();
  std::vector<BalanceRow> rows;
  for (std::size_t i = 0; i < selected.size(); ++i) {
    const devices::DeviceState& phone = *selected[i];
    const AccountInfo& info = found[i];
    nlohmann::ordered_json result{{"serial", phone.serial()},
                                  {"nome", phone.display_name()},
                                  {"saldo", info.saldo ? nlohmann::ordered_json(*info.saldo) : nlohmann::ordered_json()},
                                  {"bookmaker", info.bookmaker},
                                  {"username", info.username}};
    outcome.results.push_back(std::move(result));
    // A phone without a saldo is in the results with null but gives no row, so its last entry in
    // balances_ stays.
    if (info.saldo)
      rows.push_back({timestamp, phone.serial(), phone.display_name(), info.bookmaker, info.username, *info.saldo});
  }
  if (!rows.empty()) {
    FileWrite history = append_balances(rows);
    FileWrite snapshot = history.ok() ? write_ledger_csv(rows) : FileWrite{};
    // A failed history skips the snapshot, whose empty FileWrite counts as ok. With 3 rows, saved
    // becomes 3 only when both writes worked, else it stays 0.
    const std::string& failure = !history.ok() ? history.error : snapshot.error;
    if (failure.empty()) {
      outcome.saved = static_cast<int>(rows.size());
    } else {
      outcome.save_error = fmt::format("CSV non salvato (file in uso?): {}", failure);
      logs().warn(outcome.save_error);
    }
    // Runs even when a CSV write failed, so the state gets the new readings all the same.
    for (const auto& row : rows) {
      AccountInfo info{row.saldo, row.bookmaker, row.username};
      remember(row.serial, info, row.nome, row.timestamp);
    }
    save_state();
  }
  co_return outcome;
}

}  // namespace tessaro::balances
