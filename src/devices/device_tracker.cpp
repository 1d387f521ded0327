// One poll of the adb servers: the listings, the status changes they imply,
// and the recoveries the tracker tries by itself (reconnects, a server
// restart with every key file, a switch to another program's adb).
#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/json_text.hpp"
#include "core/timing.hpp"
#include "devices/adb_command_line.hpp"
#include "devices/adb_manager.hpp"
#include "devices/device_store_access.hpp"
#include "logging/log_manager.hpp"

namespace tessaro::devices {

namespace {

constexpr int LISTINGS_PER_PORT = 5;
constexpr double LISTING_TIMEOUT_S = 15.0;
constexpr double LISTING_PAUSE_S = 0.2;
constexpr std::size_t RECONNECTS_PER_POLL = 2;
constexpr double MISSING_RECONNECT_TIMEOUT_S = 5.0;
constexpr double OFFLINE_RECONNECT_TIMEOUT_S = 10.0;
// The warning in count_missing() spells out this number in its text, so the two have to change
// together.
constexpr int USB_WARNING_MISSES = 10;
constexpr std::size_t SUDDEN_DROP = 3;

// Runs a blocking call on a thread of its own and resumes the awaiting
// coroutine on its executor with the value, so the loop keeps serving. A
// cancellation (stop() during the search) resumes it at once with
// operation_aborted; the thread's late value is then dropped unposted.
template <class R>
awaitable<R> off_loop(std::function<R()> call) {
  // R must be default-constructible, because a cancelled wait completes with R{}. The blocking
  // call must not let an exception out: on a plain std::thread that ends the process.
  return boost::asio::async_initiate<decltype(core::use_awaitable), void(boost::system::error_code, R)>(
      [](auto handler, std::function<R()> blocking) {
        using Handler = decltype(handler);
        // The cancellation and the finished thread race for the handler. Whichever takes it out
        // under the mutex completes the wait, and the other finds it empty, so the coroutine is
        // resumed once.
        struct Shared {
          std::mutex mutex;
          std::optional<Handler> handler;
        };
        // The executor and the slot are read from the handler before it is moved into the shared
        // state.
        auto ex = boost::asio::get_associated_executor(handler);
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto shared = std::make_shared<Shared>();
        shared->handler.emplace(std::move(handler));
        if (slot.is_connected()) {
          slot.assign([shared, ex](boost::asio::cancellation_type) {
            std::optional<Handler> taken;
            {
              std::lock_guard lock(shared->mutex);
              // Moving out of an optional leaves it engaged, so the reset on the next line is what
              // marks the handler as taken.
              if (shared->handler) taken.emplace(std::move(*shared->handler));
              shared->handler.reset();
            }
            if (!taken) return;
            // Posted after the lock is released, so the coroutine does not resume inside the call
            // that cancels it.
            boost::asio::post(ex, [h = std::move(*taken)]() mutable {
              std::move(h)(boost::asio::error::operation_aborted, R{});
            });
          });
        }
        // Nobody joins this thread. It owns copies of all it needs, and the shared state lives on
        // through its pointer even when the coroutine was cancelled long ago.
        std::thread([ex, slot, shared, blocking = std::move(blocking)]() mutable {
          // Runs before the lock is taken: a cancellation can get at the handler while the call is
          // still blocking.
          R value = blocking();
          std::lock_guard lock(shared->mutex);
          if (!shared->handler) return;
          boost::asio::post(ex, [slot, h = std::move(*shared->handler), value = std::move(value)]() mutable {
            // The cancellation handler is removed on the executor, not on the worker thread,
            // because a slot is not safe to touch from two threads at once.
            if (slot.is_connected()) slot.clear();
            std::move(h)(boost::system::error_code{}, std::move(value));
          });
          shared->handler.reset();
        }).detach();
      },
      core::use_awaitable, std::move(call));
}

}  // namespace

// One pass spans all ports of a poll. The first listing that shows a serial decides its status and
// port; later ones can only add details.
struct AdbManager::ListingPass {
  std::set<std::string> seen;
};

// Called once per serial in a poll, guarded by the insertion into pass.seen. It updates the record
// or creates it, and leaves saving the registry to list_port().
void AdbManager::_upsert_device(const std::string& serial, const std::string& state_word,
                                const ListingDetails& details, int port) {
  const DeviceStatus status = status_from_state_word(state_word);
  SERIAL_PORT[serial] = port;
  const double seen_at = now();
  // The time changes in memory without marking the registry dirty, so it reaches the file with the
  // next save that has another cause. Otherwise every poll would rewrite the file.
  if (auto entry = known_.find(serial); entry != known_.end() && entry->is_object()) (*entry)["last_seen"] = seen_at;

  DeviceState* record = devices_.find(serial);
  if (record) {
    record->adb_port = port;
    // A plain listing arrives with empty details, so an empty value must not wipe what an earlier
    // long listing told.
    if (!details.model.empty()) record->info.model = display_model(details.model);
    if (!details.product.empty()) record->info.product = details.product;
    if (!details.transport_id.empty()) record->info.transport_id = details.transport_id;
    if (!details.usb.empty()) record->info.usb_port = details.usb;
    const DeviceStatus old = record->status;
    record->status = status;
    record->played = played_.count(serial) > 0;
    record->skipped = skipped_.count(serial) > 0;
    record->last_seen = seen_at;
    // Drops the previous poll's error; a phone that is still offline or unauthorized gets it back
    // at the end of this method.
    record->error.clear();
    if (old != status) {
      logs().info(fmt::format("Stato cambiato: {} -> {}", status_text(old), status_text(status)), serial);
      // Acts on the change to ONLINE, not on the state: a phone that stays online does not trigger
      // the callback at every poll. The failure count and the next attempt time are reset before
      // the callback runs.
      if (status == DeviceStatus::ONLINE) {
        record->stream_failures = 0;
        record->next_stream_attempt = 0.0;
        if (on_online_) on_online_(serial);
      }
    }
  } else {
    DeviceState fresh = build_record(DeviceInfo{serial, display_model(details.model), details.product,
                                                details.transport_id, details.usb},
                                     nullptr);
    fresh.status = status;
    fresh.adb_port = port;
    fresh.last_seen = seen_at;
    // From here on the record is the stored one, since `fresh` has been moved away. It is in the
    // map before the callback runs, so a lookup by serial already finds it.
    record = &devices_.insert(std::move(fresh));
    known_[serial] = registry_entry_of(*record);
    registry_dirty_ = true;
    logs().success("Nuovo dispositivo rilevato: " + record->display_name(), serial);
    if (status == DeviceStatus::ONLINE && on_online_) on_online_(serial);
  }
  if (status == DeviceStatus::OFFLINE) {
    record->streaming = false;
    record->error = "offline";
  } else if (status == DeviceStatus::UNAUTHORIZED) {
    record->streaming = false;
    record->error = "unauthorized";
  }
}

void AdbManager::save_registry() {
  const std::string failure = save_device_store(DeviceStore::KNOWN, known_);
  // A failed save is tried again by the next poll, so no entry is lost.
  registry_dirty_ = !failure.empty();
  if (!failure.empty()) logs().warn("Salvataggio known fallito: " + failure, "", 60.0);
}

// A later long listing fills in what the first (plain) one could not tell.
void AdbManager::apply_details(const std::string& serial, const ListingDetails& details) {
  // Status and port are left alone here; the listing that first showed the serial in this poll has
  // set them.
  DeviceState* record = devices_.find(serial);
  if (!record) return;
  if (!details.model.empty()) record->info.model = display_model(details.model);
  if (!details.product.empty()) record->info.product = details.product;
  if (!details.usb.empty()) record->info.usb_port = details.usb;
  if (!details.transport_id.empty()) record->info.transport_id = details.transport_id;

  // The registry entry was written when the plain listing first showed the
  // phone; without this its facts would stay empty for good.
  auto entry = known_.find(serial);
  if (entry == known_.end() || !entry->is_object()) return;
  bool changed = false;
  // Fills a member that is absent, not a string or empty, and never replaces a filled one: with
  // "Pixel 6" stored, a different model in the record leaves the entry unchanged and the registry
  // is not marked dirty.
  auto fill = [&](const char* key, const std::string& value) {
    auto member = entry->find(key);
    if (value.empty() || (member != entry->end() && member->is_string() && !member->get<std::string>().empty()))
      return;
    (*entry)[key] = value;
    changed = true;
  };
  fill("model", record->info.model);
  fill("product", record->info.product);
  fill("transport_id", record->info.transport_id);
  fill("usb_port", record->info.usb_port);
  if (changed) registry_dirty_ = true;
}

awaitable<bool> AdbManager::list_port(int port, ListingPass& pass) {
  bool had_success = false;
  int stable = 0;
  for (int i = 0; i < LISTINGS_PER_PORT; ++i) {
    if (i > 0) co_await pause(LISTING_PAUSE_S);
    const bool long_form = i % 2 == 1;
    auto args = adb_args("devices");
    if (long_form) args.push_back("-l");
    AdbCommandOptions opts;
    opts.timeout = LISTING_TIMEOUT_S;
    opts.port = port;
    opts.priority = LOCK_SERVER;
    auto result = co_await adb_command(std::move(args), opts);
    const bool success = result.code == 0 && !result.out.empty();
    const std::size_t seen_before = pass.seen.size();
    if (success) {
      had_success = true;
      for (const auto& line : parse_device_listing(result.out)) {
        if (pass.seen.insert(line.serial).second) {
          _upsert_device(line.serial, line.state, long_form ? line.details : ListingDetails{}, port);
        } else if (long_form) {
          apply_details(line.serial, line.details);
        }
      }
      // Once per listing, not per new phone (a farm of 200 phones plugged in
      // at once would rewrite and flush the file 200 times), and before the
      // next wait, so nobody sees a new record whose entry is not saved yet.
      if (registry_dirty_) save_registry();
    }
    if (!had_success) continue;
    // Two listings in a row that add nobody: the server has told all it knows.
    if (success && pass.seen.size() == seen_before && seen_before > 0) {
      if (++stable >= 2) break;
    } else {
      stable = 0;
    }
  }
  co_return had_success;
}

void AdbManager::count_missing(const std::set<std::string>& seen, const std::set<int>& failed_ports,
                               std::vector<std::string>& reconnect) {
  for (auto& record : devices_) {
    const std::string& serial = record.serial();
    if (!record.host.empty()) continue;  // another PC's phone: its own tracker
    if (seen.count(serial)) {
      missing_counts_.erase(serial);
      continue;
    }
    if (failed_ports.count(record.adb_port)) continue;
    const int misses = ++missing_counts_[serial];
    if (misses >= 2 && record.status != DeviceStatus::OFFLINE) {
      record.status = DeviceStatus::OFFLINE;
      record.streaming = false;
      record.error = "non rilevato";
      logs().warn("Device scomparso da adb devices", serial);
    } else if (misses == USB_WARNING_MISSES) {
      logs().warn(
          "Device assente da 10 poll: se torna solo riavviando il PC, disattiva la sospensione selettiva USB di Windows",
          serial);
    }
    if (misses >= 2 && misses <= RECONNECT_MAX_MISSES && misses % 3 == 0) reconnect.push_back(serial);
  }
}

awaitable<void> AdbManager::reconnect_missing(const std::vector<std::string>& reconnect) {
  std::vector<std::function<awaitable<void>()>> attempts;
  for (std::size_t i = 0; i < reconnect.size() && i < RECONNECTS_PER_POLL; ++i) {
    attempts.push_back([this, serial = reconnect[i]]() -> awaitable<void> {
      AdbCommandOptions opts;
      opts.serial = serial;
      opts.timeout = MISSING_RECONNECT_TIMEOUT_S;
      opts.priority = LOCK_SERVER;
      co_await adb_command(adb_args("reconnect"), opts);
    });
  }
  if (attempts.empty()) co_return;
  auto together = core::gather(std::move(attempts));
  co_await std::move(together);
}

awaitable<void> AdbManager::check_sudden_drop(std::size_t seen_count, bool any_port_failed) {
  const std::size_t previous = last_seen_count_;
  // Stored before the early return, so the next poll compares with this one even when a port
  // failed.
  last_seen_count_ = seen_count;
  // The margin is added on the right because the counts are unsigned: previous - seen_count would
  // wrap to a huge number when phones were added. Going from 10 to 7 counts as a drop, from 10 to
  // 8 does not.
  if (any_port_failed || previous < seen_count + SUDDEN_DROP) co_return;
  logs().warn(fmt::format("Calo improvviso device ({} -> {}): possibile conflitto con un altro adb.exe che riavvia "
                          "il server",
                          previous, seen_count),
              "", 60.0);
  // The process query and the start test block for seconds: off the loop.
  auto find = hooks_.find_running_adb;
  auto works = hooks_.adb_executable_works;
  const std::string own = adb_;
  // The search captures copies and not `this`, since its thread may still be running after the
  // wait was cancelled. An empty result means that no other adb was found or that the one found
  // did not start.
  std::function<std::string()> search = [find, works, own]() -> std::string {
    std::string found = find(own);
    return !found.empty() && works(found) ? found : std::string();
  };
  const std::string other = co_await off_loop<std::string>(std::move(search));
  if (other.empty()) co_return;
  logs().info("Rilevato adb di terzi attivo: passo a " + other + " (condivide lo stesso server, fine del flapping)");
  // Assigned after the wait, back on the loop, so the worker thread never touches adb_.
  adb_ = other;
}

void AdbManager::log_summary(const std::set<std::string>& seen) {
  // The map sorts by status text, which keeps the summary's order stable: five phones give "5
  // (offline: 1, online: 4)".
  std::map<std::string, int> per_status;
  for (const auto& serial : seen)
    if (const DeviceState* record = devices_.find(serial)) ++per_status[std::string(status_text(record->status))];
  std::string details;
  for (const auto& [status, count] : per_status) {
    if (!details.empty()) details += ", ";
    details += fmt::format("{}: {}", status, count);
  }
  logs().info(fmt::format("Dispositivi ADB rilevati: {} ({})", seen.size(), details), "", 30.0);
}

void AdbManager::registry_pass(const std::set<std::string>& seen) {
  for (const auto& [serial, entry] : known_.items()) {
    if (seen.count(serial)) continue;
    DeviceState* record = devices_.find(serial);
    if (record && !record->host.empty()) continue;  // another PC's phone
    if (!record && entry.is_object() && !entry.value("host", "").empty()) continue;
    if (!record) {
      DeviceState fresh = build_record(info_from_registry(serial, entry), nullptr);
      fresh.status = DeviceStatus::DISCONNECTED;
      fresh.error = "non collegato";
      auto last = entry.is_object() ? entry.find("last_seen") : entry.end();
      fresh.last_seen = last != entry.end() && last->is_number() ? last->get<double>() : 0.0;
      devices_.insert(std::move(fresh));
      continue;
    }
    if (record->status == DeviceStatus::ONLINE) record->streaming = false;
    if (record->status != DeviceStatus::DISCONNECTED && record->status != DeviceStatus::OFFLINE) {
      record->status = DeviceStatus::DISCONNECTED;
      record->error = "non collegato";
    }
  }
}

void AdbManager::reconnect_offline_listed(const std::set<std::string>& seen) {
  for (const auto& serial : seen) {
    const DeviceState* record = devices_.find(serial);
    if (!record || record->status != DeviceStatus::OFFLINE) continue;
    const double t = now();
    auto last = last_reconnect_.find(serial);
    if (last != last_reconnect_.end() && t - last->second < OFFLINE_RECONNECT_INTERVAL_S) continue;
    last_reconnect_[serial] = t;
    launch(
        [this, serial]() -> awaitable<void> {
          AdbCommandOptions opts;
          opts.serial = serial;
          opts.timeout = OFFLINE_RECONNECT_TIMEOUT_S;
          opts.priority = LOCK_SERVER;
          auto result = co_await adb_command(adb_args("reconnect"), opts);
          std::string answer = core::trim(result.out);
          if (answer.empty()) answer = core::trim(result.err);
          if (answer.empty()) answer = "nessuna risposta";
          logs().info("adb reconnect: " + answer, serial);
        },
        "adb-reconnect");
  }
}

void AdbManager::reload_keys_for_unauthorized(const std::set<std::string>& seen) {
  std::size_t unauthorized = 0;
  for (const auto& serial : seen)
    if (const DeviceState* record = devices_.find(serial); record && record->status == DeviceStatus::UNAUTHORIZED)
      ++unauthorized;
  if (unauthorized == 0 || key_reload_attempts_ >= MAX_KEY_RELOADS) return;

  const auto key_list = hooks_.collect_keys ? hooks_.collect_keys() : _collect_adb_keys();
  std::set<std::string> keys(key_list.begin(), key_list.end());
  if (keys == keys_loaded_) return;
  // A server restart would cut every running stream.
  const bool any_streaming =
      std::any_of(devices_.begin(), devices_.end(), [](const DeviceState& d) { return d.streaming; });
  if (any_streaming) {
    logs().warn(fmt::format("{} device unauthorized ma ci sono stream attivi: niente riavvio server adb. Autorizza "
                            "sul telefono o usa 'Riavvia ADB'.",
                            unauthorized),
                "", 60.0);
    return;
  }
  ++key_reload_attempts_;
  keys_loaded_ = keys;
  std::string paths;
  for (const auto& k : key_list) {
    if (!paths.empty()) paths += ", ";
    paths += k;
  }
  logs().warn(fmt::format("{} device unauthorized: riavvio il server adb con {} chiavi ({})", unauthorized,
                          key_list.size(), paths));
  launch(
      [this]() -> awaitable<void> {
        AdbCommandOptions kill;
        kill.timeout = 10.0;
        kill.priority = LOCK_SERVER;
        co_await adb_command(adb_args("kill-server"), kill);
        co_await pause(1.0);
        AdbCommandOptions start;
        start.timeout = 15.0;
        start.priority = LOCK_SERVER;
        auto result = co_await adb_command(adb_args("start-server"), start);
        logs().info(fmt::format("Server adb riavviato con chiavi vendor (rc={})", result.code));
      },
      "adb-key-reload");
}

awaitable<bool> AdbManager::_refresh_devices() {
  if (!executor_) executor_ = co_await boost::asio::this_coro::executor;
  ListingPass pass;
  std::set<int> failed_ports;
  bool any_ok = false;
  for (int port : _adb_ports()) {
    // (Each co_await on its own line: g++ 12 miscompiles one inside a condition.)
    bool listening = true;
    if (port != DEFAULT_ADB_PORT) listening = co_await _adb_port_listening(port);
    if (!listening) continue;
    const bool answered = co_await list_port(port, pass);
    if (answered) any_ok = true;
    else failed_ports.insert(port);
  }
  last_poll_ok_ = any_ok;
  // A save that failed during the listings is tried again.
  if (registry_dirty_) save_registry();

  std::vector<std::string> reconnect;
  count_missing(pass.seen, failed_ports, reconnect);
  co_await reconnect_missing(reconnect);
  co_await check_sudden_drop(pass.seen.size(), !failed_ports.empty());
  log_summary(pass.seen);
  registry_pass(pass.seen);
  reconnect_offline_listed(pass.seen);
  reload_keys_for_unauthorized(pass.seen);
  reconnect_wifi(pass.seen);
  co_return any_ok;
}

}  // namespace tessaro::devices
