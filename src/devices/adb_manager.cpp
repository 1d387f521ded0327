// AdbManager's construction from the stores, its start and stop, and the poll
// task with its back-off.
#include "devices/adb_manager.hpp"

#include <cmath>
#include <thread>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "config/adb_discovery.hpp"
#include "config/coalesced_save.hpp"
#include "config/settings.hpp"
#include "core/task.hpp"
#include "core/timing.hpp"
#include "devices/device_store_access.hpp"
#include "logging/log_manager.hpp"

namespace tessaro::devices {

namespace {

AdbManagerHooks with_defaults(AdbManagerHooks hooks) {
  if (!hooks.executor) hooks.executor = std::make_shared<ProcessAdbExecutor>();
  if (!hooks.sleep) hooks.sleep = [](std::chrono::milliseconds d) { return core::sleep(d); };
  if (!hooks.wall_clock) hooks.wall_clock = wall_time_now;
  if (!hooks.executable_exists)
    hooks.executable_exists = [](const std::string& exe) { return core::find_executable(exe).has_value(); };
  if (!hooks.find_running_adb)
    hooks.find_running_adb = [](const std::string& exclude) { return config::find_running_adb(exclude); };
  if (!hooks.adb_executable_works)
    hooks.adb_executable_works = [](const std::string& path) { return config::adb_executable_works(path); };
  return hooks;
}

}  // namespace

AdbManager::AdbManager(config::AppSettings& settings, AdbManagerHooks hooks)
    : settings_(settings),
      hooks_(with_defaults(std::move(hooks))),
      child_cap_(static_cast<std::size_t>(std::max(1, settings.max_concurrent_adb_commands))) {
  adb_ = settings_.adb_path.empty() ? "adb" : settings_.adb_path;
  DeviceStores stores = load_device_stores();
  labels_ = std::move(stores.labels);
  label_colors_ = std::move(stores.label_colors);
  order_ = std::move(stores.order);
  tags_ = std::move(stores.tags);
  played_ = std::move(stores.played);
  skipped_ = std::move(stores.skipped);
  known_ = std::move(stores.known);
  order_save_ = std::make_unique<config::CoalescedSave>(
      [this] { return config::StoreSave{save_device_store(DeviceStore::ORDER, order_)}; },
      [](const std::string& error) {
        logs().error("Salvataggio ordine dispositivi non riuscito: " + error, "", 30.0);
      });
}

AdbManager::~AdbManager() {
  order_save_.reset();  // writes a pending order change
  poll_task_.cancel();
  remote_task_.cancel();
  for (auto& [name, pc] : pcs_) pc->task.cancel();
  for (auto& task : background_) task.cancel();
  for (auto& task : commands_) task.cancel();
}

double AdbManager::now() const { return hooks_.wall_clock(); }

awaitable<void> AdbManager::pause(double seconds) {
  co_await hooks_.sleep(std::chrono::milliseconds(static_cast<long long>(std::max(0.0, seconds) * 1000.0)));
}

void AdbManager::launch(std::function<awaitable<void>()> body, std::string name) {
  // Ended tasks are dropped as new ones come, so the list stays short.
  std::erase_if(background_, [](const core::Task& t) { return t.done(); });
  background_.push_back(core::Task::spawn(*executor_, std::move(body), std::move(name)));
}

DeviceState AdbManager::build_record(const DeviceInfo& info, const nlohmann::ordered_json* registry_entry) const {
  DeviceState record;
  record.info = info;
  const std::string& serial = info.serial;
  auto from_map = [&](const nlohmann::ordered_json& map, const char* key) -> const nlohmann::ordered_json* {
    auto it = map.find(serial);
    if (it != map.end()) return &*it;
    if (registry_entry && registry_entry->is_object()) {
      auto fallback = registry_entry->find(key);
      if (fallback != registry_entry->end()) return &*fallback;
    }
    return nullptr;
  };
  if (auto* v = from_map(labels_, "label"); v && v->is_string()) record.label = v->get<std::string>();
  if (auto* v = from_map(label_colors_, "label_color"); v && v->is_string()) record.label_color = v->get<std::string>();
  if (auto* v = from_map(order_, "order"); v && v->is_number_integer()) record.order = v->get<int>();
  if (auto* v = from_map(tags_, "tags"); v && v->is_array()) {
    for (const auto& tag : *v)
      if (tag.is_string()) record.tags.push_back(tag.get<std::string>());
  }
  record.played = played_.count(serial) > 0;
  record.skipped = skipped_.count(serial) > 0;
  record.last_seen = now();
  return record;
}

awaitable<void> AdbManager::start() {
  if (running_) co_return;
  if (!hooks_.executable_exists(adb_)) {
    logs().error("ADB non trovato nel PATH (" + adb_ + ")");
    co_return;
  }
  executor_ = co_await boost::asio::this_coro::executor;
  running_ = true;
  for (const auto& [serial, entry] : known_.items()) {
    if (devices_.contains(serial)) continue;
    // At start the registry's own labelling stands in for a missing store value.
    DeviceState record = build_record(info_from_registry(serial, entry), &entry);
    record.status = DeviceStatus::OFFLINE;
    record.error = "non rilevato";
    devices_.insert(std::move(record));
  }
  restore_remote_records();
  restore_wifi_phones();
  logs().info("ADB Manager avviato");
  poll_task_ = core::Task::spawn(*executor_, [this]() { return poll_loop(); }, "adb-poll");
  remote_task_ = core::Task::spawn(*executor_, [this]() { return remote_loop(); }, "adb-pcs");
}

awaitable<void> AdbManager::stop() {
  running_ = false;
  poll_task_.cancel();
  for (auto& task : background_) task.cancel();
  stop_commands();
  co_await poll_task_.join();
  poll_task_ = {};
  for (auto& task : background_) co_await task.join();
  background_.clear();
  // Forward removals end by their own limit (seconds); 120 pauses bound the wait.
  for (int i = 0; removals_in_flight_ > 0 && i < 120; ++i) co_await pause(0.05);
  // What is still listed as made: a creation that a cancelled task left
  // running, or whose client was killed after the server had made it.
  const auto left = std::exchange(forwards_made_, {});
  for (const auto& [local, serial] : left) {
    AdbCommandOptions remove;
    if (!serial.empty()) remove.serial = serial;
    remove.timeout = 5.0;
    co_await adb_command(adb_args("forward", "--remove", local), std::move(remove));
  }
  forwards_made_.clear();
  // After the removals: a remote phone's forward is removed through its PC.
  co_await stop_pcs();
  flush_order();
  logs().info("ADB Manager fermato");
}

awaitable<void> AdbManager::poll_loop() {
  int failures = 0;
  while (running_) {
    bool ok = false;
    try {
      ok = co_await _refresh_devices();
    } catch (const std::exception& e) {
      if (core::is_cancellation(e)) throw;
      logs().error(std::string("Errore nel polling ADB: ") + e.what(), "", 30.0);
    }
    if (!running_) break;
    const double interval = settings_.poll_interval_s;
    double wait = interval;
    if (ok) {
      failures = 0;
    } else {
      ++failures;
      wait = std::min(interval * std::pow(2.0, failures), MAX_POLL_BACKOFF_S);
      if (failures == 1)
        logs().warn(fmt::format("ADB non risponde: backoff del polling (prossimo tentativo tra {}s)",
                                static_cast<long long>(std::llround(wait))),
                    "", 60.0);
    }
    co_await pause(wait);
  }
}

}  // namespace tessaro::devices
