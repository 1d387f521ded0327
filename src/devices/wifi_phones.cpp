// Phones over Wi-Fi: "adb connect" on the local server for an address the
// user gives or for a USB phone switched to TCP ("adb tcpip 5555"), and
// connecting them again with back-off when they drop. The adb server itself
// retries a dropped network phone for about a minute; after that only a new
// "adb connect" brings it back.
#include <algorithm>
#include <regex>

#include <fmt/format.h>

#include "config/adb_servers.hpp"
#include "core/json_text.hpp"
#include "devices/adb_manager.hpp"
#include "logging/log_manager.hpp"

namespace tessaro::devices {

namespace {

constexpr double WIFI_FIRST_RETRY_S = 2.0;
constexpr double WIFI_MOST_RETRY_S = 60.0;
constexpr double CONNECT_TIMEOUT_S = 10.0;
constexpr int TCPIP_PORT = 5555;

// adb prints "connected to X" or "already connected to X" on success, and
// exits 0 even when it failed ("failed to connect to …").
bool connect_succeeded(const AdbResult& result) {
  const std::string text = core::to_lower(result.out + result.err);
  return result.code == 0 && text.find("connected to") != std::string::npos &&
         text.find("failed") == std::string::npos && text.find("cannot") == std::string::npos;
}

}  // namespace

awaitable<AdbManager::WifiOutcome> AdbManager::connect_wifi(std::string address) {
  const auto split = config::split_host_port(core::trim(address));
  if (!split || split->host.empty()) co_return WifiOutcome{false, "indirizzo non valido (IP:PORTA)"};
  const std::string target =
      split->host.find(':') != std::string::npos ? fmt::format("[{}]:{}", split->host, split->port)
                                                 : fmt::format("{}:{}", split->host, split->port);
  AdbCommandOptions opts;
  opts.timeout = CONNECT_TIMEOUT_S;
  const AdbResult result = co_await adb_command(adb_args("connect", target), opts);
  std::string text = core::trim(result.out);
  if (text.empty()) text = core::trim(result.err);
  const bool ok = connect_succeeded(result);
  // Kept either way: a phone whose Wi-Fi is not up yet is tried again.
  wifi_retry_at_.emplace(target, now() + WIFI_FIRST_RETRY_S);
  wifi_backoff_.emplace(target, WIFI_FIRST_RETRY_S);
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
