// Phones over Wi-Fi: "adb connect" on the local server for an address the
// user gives or for a USB phone switched to TCP ("adb tcpip 5555"), and
// connecting them again with back-off when they drop. The adb server itself
// retries a dropped network phone for about a minute; after that only a new
// "adb connect" brings it back. The addresses are kept in "wifi_phones.json"
// and connected again, with the same back-off, after a restart.
#include <algorithm>
#include <regex>

#include <fmt/format.h>

#include "config/adb_servers.hpp"
#include "config/device_stores.hpp"
#include "core/json_text.hpp"
#include "devices/adb_manager.hpp"
#include "logging/log_manager.hpp"

namespace tessaro::devices {

namespace {

constexpr double WIFI_FIRST_RETRY_S = 2.0;
constexpr double WIFI_MOST_RETRY_S = 60.0;
constexpr double CONNECT_TIMEOUT_S = 10.0;
constexpr int TCPIP_PORT = 5555;
constexpr double ONLINE_WAIT_S = 8.0;
constexpr double ONLINE_STEP_S = 0.5;

// adb prints "connected to X" or "already connected to X" on success, and
// exits 0 even when it failed ("failed to connect to …").
bool connect_succeeded(const AdbResult& result) {
  const std::string text = core::to_lower(result.out + result.err);
  return result.code == 0 && text.find("connected to") != std::string::npos &&
         text.find("failed") == std::string::npos && text.find("cannot") == std::string::npos;
}

// The address as adb names the phone ("IP:PORT", "[IPv6]:PORT"); empty
// when it is not one.
std::string wifi_target(const std::string& address) {
  const auto split = config::split_host_port(core::trim(address));
  if (!split || split->host.empty()) return {};
  return split->host.find(':') != std::string::npos ? fmt::format("[{}]:{}", split->host, split->port)
                                                    : fmt::format("{}:{}", split->host, split->port);
}

constexpr const char* INVALID_ADDRESS = "indirizzo non valido (IP:PORTA)";

}  // namespace

void AdbManager::keep_wifi_target(const std::string& target) {
  if (!wifi_retry_at_.emplace(target, now() + WIFI_FIRST_RETRY_S).second) return;
  wifi_backoff_.emplace(target, WIFI_FIRST_RETRY_S);
  save_wifi_phones();
}

void AdbManager::save_wifi_phones() {
  config::SerialList targets;
  for (const auto& [target, retry_at] : wifi_retry_at_) targets.push_back(target);
  if (const auto saved = config::save_wifi_phones(targets); !saved)
    logs().error("Salvataggio telefoni Wi-Fi non riuscito: " + saved.error, "", 30.0);
}

void AdbManager::restore_wifi_phones() {
  const auto loaded = config::load_wifi_phones();
  if (!loaded) {
    logs().error("Telefoni Wi-Fi non caricati: " + loaded.error);
    return;
  }
  // Due at once: the first poll connects them, then the usual back-off.
  for (const auto& address : loaded.content) {
    const std::string target = wifi_target(address);
    if (target.empty()) continue;
    wifi_retry_at_.emplace(target, now());
    wifi_backoff_.emplace(target, WIFI_FIRST_RETRY_S);
  }
}

awaitable<AdbManager::WifiOutcome> AdbManager::forget_wifi(std::string address) {
  const std::string target = wifi_target(address);
  if (target.empty()) co_return WifiOutcome{false, INVALID_ADDRESS, true};
  if (!wifi_retry_at_.erase(target)) co_return WifiOutcome{false, "indirizzo non tra i telefoni Wi-Fi"};
  wifi_backoff_.erase(target);
  save_wifi_phones();
  AdbCommandOptions opts;
  opts.timeout = CONNECT_TIMEOUT_S;
  const AdbResult result = co_await adb_command(adb_args("disconnect", target), opts);
  std::string text = core::trim(result.out.empty() ? result.err : result.out);
  logs().info("Telefono Wi-Fi dimenticato", target);
  // Forgotten either way; adb's answer says whether it was still connected.
  co_return WifiOutcome{true, text.empty() ? std::string("dimenticato") : "dimenticato; adb: " + text};
}

awaitable<std::string> AdbManager::wait_until_online(std::string target) {
  std::string state;
  for (double waited = 0; waited < ONLINE_WAIT_S; waited += ONLINE_STEP_S) {
    const AdbCommandOptions opts = AdbCommandOptions::for_serial(target, 5.0);
    const AdbResult result = co_await adb_command(adb_args("get-state"), opts);
    state = core::trim(result.code == 0 ? result.out : result.err);
    if (result.code == 0 && state == "device") break;
    co_await pause(ONLINE_STEP_S);
  }
  co_return state;
}

awaitable<AdbManager::WifiOutcome> AdbManager::connect_wifi(std::string address) {
  const std::string target = wifi_target(address);
  if (target.empty()) co_return WifiOutcome{false, INVALID_ADDRESS, true};
  AdbCommandOptions opts;
  opts.timeout = CONNECT_TIMEOUT_S;
  const AdbResult result = co_await adb_command(adb_args("connect", target), opts);
  std::string text = core::trim(result.out);
  if (text.empty()) text = core::trim(result.err);
  bool ok = connect_succeeded(result);
  // adb says "connected" once the socket is open; the phone may still be
  // offline or waiting for the key to be accepted.
  if (ok) {
    const std::string state = co_await wait_until_online(target);
    if (state != "device") {
      ok = false;
      text = fmt::format("{}, ma il telefono non risponde come dispositivo ({})", text, state.empty() ? "nessuno stato" : state);
    }
  }
  // Kept either way: a phone whose Wi-Fi is not up yet is tried again.
  keep_wifi_target(target);
  if (ok) logs().success("Telefono Wi-Fi collegato: " + text, target);
  else logs().warn("Collegamento Wi-Fi non riuscito: " + (text.empty() ? std::string("nessuna risposta") : text), target);
  co_return WifiOutcome{ok, text.empty() ? std::string(ok ? "collegato" : "nessuna risposta") : text};
}

awaitable<AdbManager::WifiOutcome> AdbManager::switch_to_wifi(std::string serial) {
  if (is_remote_phone(serial)) co_return WifiOutcome{false, "solo per i telefoni di questo PC"};
  const std::string listing = co_await shell(serial, "ip -f inet addr show wlan0", 15.0);
  static const std::regex inet(R"(inet (\d+\.\d+\.\d+\.\d+)/)");
  std::smatch match;
  if (!std::regex_search(listing, match, inet)) co_return WifiOutcome{false, "indirizzo Wi-Fi del telefono non trovato"};
  const std::string address = match[1].str();
  AdbCommandOptions opts = AdbCommandOptions::for_serial(serial, 15.0);
  const AdbResult switched = co_await adb_command(adb_args("tcpip", std::to_string(TCPIP_PORT)), opts);
  if (switched.code != 0) {
    std::string why = core::trim(switched.err.empty() ? switched.out : switched.err);
    co_return WifiOutcome{false, "adb tcpip non riuscito" + (why.empty() ? std::string() : ": " + why)};
  }
  logs().info(fmt::format("adb in ascolto su TCP {} (Wi-Fi {})", TCPIP_PORT, address), serial);
  // adbd restarts on TCP before it answers there.
  co_await pause(2.0);
  co_return co_await connect_wifi(fmt::format("{}:{}", address, TCPIP_PORT));
}

void AdbManager::reconnect_wifi(const std::set<std::string>& seen) {
  const double t = now();
  for (auto& [target, retry_at] : wifi_retry_at_) {
    const DeviceState* record = devices_.find(target);
    const bool online = seen.count(target) && record && record->status == DeviceStatus::ONLINE;
    double& backoff = wifi_backoff_[target];
    if (online) {
      backoff = WIFI_FIRST_RETRY_S;
      retry_at = t + backoff;
      continue;
    }
    if (t < retry_at) continue;
    retry_at = t + backoff;
    backoff = std::min(backoff * 2.0, WIFI_MOST_RETRY_S);
    launch(
        [this, target = target]() -> awaitable<void> {
          AdbCommandOptions opts;
          opts.timeout = CONNECT_TIMEOUT_S;
          const AdbResult result = co_await adb_command(adb_args("connect", target), opts);
          if (connect_succeeded(result)) logs().info("Telefono Wi-Fi ricollegato", target, 30.0);
        },
        "wifi-reconnect");
  }
}

}  // namespace tessaro::devices
