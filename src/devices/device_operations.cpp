// Single-phone operations (screen on and off with a check, reboot,
// screenshot, battery) and the farm-wide restart of the adb server.
#include <charconv>

#include <fmt/format.h>

#include "core/json_text.hpp"
#include "core/task.hpp"
#include "devices/adb_command_line.hpp"
#include "devices/adb_manager.hpp"
#include "logging/log_manager.hpp"

namespace tessaro::devices {

namespace {

constexpr double SCREEN_CHECK_PAUSE_S = 0.4;
constexpr double KEY_TIMEOUT_S = 30.0;
constexpr int RESTART_ATTEMPTS = 2;
// Pauses of one second each, so one restart attempt waits 40 s plus the time its listings take.
constexpr int RESTART_WAITS = 40;

}  // namespace

awaitable<PhoneOutcome> AdbManager::screen_on(std::string serial) {
  SCREEN_OFF_REQUESTED.erase(serial);
  PhoneOutcome outcome = co_await shell_outcome(serial, "input keyevent KEYCODE_WAKEUP", KEY_TIMEOUT_S);
  if (!outcome.ok()) {
    logs().warn("Accensione schermo: " + outcome.text, serial);
    co_return outcome;
  }
  if (DeviceState* record = devices_.find(serial)) record->screen_on = true;
  logs().info("Schermo acceso", serial);
  co_return outcome;
}

// Three answers: "mWakefulness=Awake" gives true, another state such as "mWakefulness=Asleep"
// gives false, and output without the key gives nullopt, meaning unknown.
awaitable<std::optional<bool>> AdbManager::_is_screen_on(std::string serial) {
  const std::string out = co_await shell(serial, "dumpsys power | grep -m1 mWakefulness=", 10.0);
  if (out.find("mWakefulness=") == std::string::npos) co_return std::nullopt;
  co_return out.find("Awake") != std::string::npos;
}

awaitable<PhoneOutcome> AdbManager::screen_off(std::string serial) {
  // Recorded first, so that a stream starting meanwhile does not wake it.
  SCREEN_OFF_REQUESTED.insert(serial);
  PhoneOutcome outcome = co_await shell_outcome(serial, "input keyevent KEYCODE_SLEEP", KEY_TIMEOUT_S);
  if (!outcome.ok()) {
    logs().warn("Spegnimento schermo: " + outcome.text, serial);
    co_return outcome;
  }
  co_await pause(SCREEN_CHECK_PAUSE_S);
  std::optional<bool> awake = co_await _is_screen_on(serial);
  if (awake == true) {
    outcome = co_await shell_outcome(serial, "input keyevent KEYCODE_SLEEP", KEY_TIMEOUT_S);
    if (!outcome.ok()) {
      logs().warn("Spegnimento schermo: " + outcome.text, serial);
      co_return outcome;
    }
    co_await pause(SCREEN_CHECK_PAUSE_S);
    awake = co_await _is_screen_on(serial);
    if (awake == true) {
      logs().warn("Blocco schermo non riuscito", serial);
      co_return failed_outcome("lo schermo resta acceso");
    }
  }
  if (DeviceState* record = devices_.find(serial)) record->screen_on = false;
  logs().info("Schermo spento", serial);
  co_return outcome;
}

awaitable<PhoneOutcome> AdbManager::reboot(std::string serial) {
  if (!devices_.find(serial)) co_return phone_not_found();
  logs().info("Riavvio in corso...", serial);
  AdbCommandOptions opts = AdbCommandOptions::for_serial(serial, KEY_TIMEOUT_S);
  auto result = co_await adb_command(adb_args("reboot"), opts);
  PhoneOutcome outcome = outcome_of(result, KEY_TIMEOUT_S);
  if (!outcome.ok()) logs().warn("Riavvio: " + outcome.text, serial);
  co_return outcome;
}

awaitable<std::size_t> AdbManager::count_listed_phones() {
  AdbCommandOptions opts;
  opts.timeout = 10.0;
  opts.priority = LOCK_SERVER;
  auto result = co_await adb_command(adb_args("devices"), opts);
  co_return result.code == 0 ? parse_device_listing(result.out).size() : 0;
}

awaitable<bool> AdbManager::restart_adb_server() {
  try {
    logs().warn("Riavvio daemon ADB richiesto dall'utente");
    for (int attempt = 1; attempt <= RESTART_ATTEMPTS; ++attempt) {
      // The server's own work: it never queues behind a phone's command.
      AdbCommandOptions kill;
      kill.timeout = 10.0;
      kill.priority = LOCK_SERVER;
      co_await adb_command(adb_args("kill-server"), kill);
      co_await pause(1.5);
      AdbCommandOptions start;
      start.timeout = 15.0;
      start.priority = LOCK_SERVER;
      auto started = co_await adb_command(adb_args("start-server"), start);
      if (started.code != 0) {
        logs().error("Start ADB fallito: " + started.err);
        if (attempt < RESTART_ATTEMPTS) continue;
        co_return false;
      }
      logs().success("Daemon ADB riavviato, attendo i dispositivi...");
      std::size_t count = 0;
      for (int waited = 1; waited <= RESTART_WAITS; ++waited) {
        co_await pause(1.0);
        count = co_await count_listed_phones();
        if (count > 0) break;
        if (waited % 10 == 0) logs().info(fmt::format("Ancora nessun dispositivo ({}s)...", waited));
      }
      if (count > 0) break;
      logs().warn("Nessun dispositivo dopo il riavvio, riprovo...");
    }
    co_await _refresh_devices();
    // Only this PC's server was restarted: other PCs' phones say nothing of it.
    std::size_t online = 0;
    for (const auto& record : devices_)
      if (record.host.empty() && record.status == DeviceStatus::ONLINE) ++online;
    if (online > 0) {
      logs().success(fmt::format("Re-enumerazione completata: {} dispositivi online", online));
      co_return true;
    }
    logs().error("Nessun dispositivo rilevato dopo il riavvio ADB");
    co_return false;
  } catch (const std::exception& e) {
    if (core::is_cancellation(e)) throw;
    logs().error(std::string("Errore riavvio ADB: ") + e.what());
  }
  co_return false;
}

awaitable<std::optional<std::string>> AdbManager::take_screenshot_raw(std::string serial) {
  // Straight to adb, without a lock: a screenshot must not queue behind bulk work.
  core::ProcessOptions process;
  process.argv.push_back(adb_);
  auto target = co_await adb_target_args(serial);
  if (target.empty()) co_return std::nullopt;  // its PC is not reachable
  for (auto& arg : target) process.argv.push_back(std::move(arg));
  for (auto& arg : adb_args("exec-out", "screencap", "-p")) process.argv.push_back(std::move(arg));
  process.timeout = std::chrono::seconds(15);
  core::ProcessResult result;
  try {
    result = co_await hooks_.executor->run(process);
  } catch (const std::exception& e) {
    if (core::is_cancellation(e)) throw;
    co_return std::nullopt;
  }
  if (result.start_failed || result.timed_out || result.exit_code != 0 || result.out.empty()) co_return std::nullopt;
  co_return std::move(result.out);
}

// Returns -1 when there is no usable number. For "  level: 87" the text after the last colon is "
// 87", trimmed to "87" and returned as 87; "87%" would give -1, because the whole text must be a
// number.
awaitable<int> AdbManager::get_battery(std::string serial) {
  const std::string out = co_await shell(serial, "dumpsys battery | grep level", 30.0);
  auto colon = out.rfind(':');
  if (colon == std::string::npos) co_return -1;
  const std::string value = core::trim(std::string_view(out).substr(colon + 1));
  int level = -1;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), level);
  if (ec != std::errc() || end != value.data() + value.size()) co_return -1;
  co_return level;
}

}  // namespace tessaro::devices
