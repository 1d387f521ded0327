// Reads a phone's balance, bookmaker and user name from what it shows: the
// page in Chrome through DevTools first (quick, leaves the screen alone),
// then the foreground app's UI dump. Also the automatic DevTools read when a
// phone comes online.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "balances/devtools_client.hpp"
#include "core/asio.hpp"
#include "core/task.hpp"

namespace tessaro::devices {
class AdbManager;
struct DeviceState;
}

namespace tessaro::balances {

using core::awaitable;

// What a read found: the normalised saldo (or none), the bookmaker's display
// name and the user name (either may be empty).
struct AccountInfo {
  std::optional<std::string> saldo;
  std::string bookmaker;
  std::string username;
};

// The outside world of the DevTools route; empty members take the real one.
struct ReaderHooks {
  // A TCP connection to 127.0.0.1:port succeeds within 0.2 s.
  std::function<awaitable<bool>(int port)> port_in_use;
  // A port from 39300 to 39900, uniformly.
  std::function<int()> draw_port;
  // GET /json through the forward: the body, or empty.
  std::function<awaitable<std::string>(int port)> get_targets;
  // One DevTools request over the target's WebSocket; absent on failure.
  std::function<awaitable<std::optional<nlohmann::json>>(int port, std::string ws_url, std::string request,
                                                         int id)>
      request;
  // Wall-clock seconds since the Unix epoch (automatic-read spacing).
  std::function<double()> wall_clock;
};

class BalanceReader {
 public:
  static constexpr int PORT_FIRST = 39300;
  static constexpr int PORT_LAST = 39900;
  static constexpr int PORT_DRAWS = 20;
  static constexpr double AUTO_READ_SPACING_S = 60.0;

  explicit BalanceReader(devices::AdbManager& adb, ReaderHooks hooks = {});
  ~BalanceReader();

  // DevTools, then the screen dump (`timeout` per dump command, on the adb
  // lock `priority`). A found saldo goes to `on_read` (the ledger sync).
  awaitable<AccountInfo> read_account_info(std::string serial, double timeout = 15.0,
                                           std::string priority = "state");
  // The DevTools route alone; the user name is always empty. The forward it
  // makes is removed whatever happens. Another PC's phone gets no forward:
  // its DevTools socket is opened over its own adb server's connection.
  awaitable<AccountInfo> _saldo_via_cdp(std::string serial);

  // The tracker's online hook: one automatic DevTools read per phone at a
  // time, at most one per minute. Needs attach() first.
  void _schedule_balance_read(const std::string& serial);
  void attach(core::Executor executor) { executor_ = std::move(executor); }
  // Cancels the automatic reads still running.
  void cancel_auto_reads();

  // After every read that found a saldo (read_account_info only).
  std::function<awaitable<void>(std::string serial, AccountInfo info)> on_read;
  // After an automatic read that found a saldo.
  std::function<void(const std::string& serial, const AccountInfo& info)> on_auto_read;

 private:
  awaitable<void> _auto_read_balance(std::string serial);
  awaitable<std::optional<int>> choose_port();
  // Forwards a drawn local port to the phone's DevTools socket; the port,
  // or nullopt when no forward could be made.
  awaitable<std::optional<int>> forward_devtools(const std::string& serial);
  // The two DevTools exchanges of one read, however DevTools is reached.
  struct DevtoolsCalls {
    std::function<awaitable<std::string>()> targets;
    std::function<awaitable<std::optional<nlohmann::json>>(std::string ws_url, std::string request, int id)> request;
  };
  DevtoolsCalls calls_through_forward(int port) const;
  awaitable<AccountInfo> exchange(DevtoolsCalls calls);
  // The read of another PC's phone: each connection is the phone's
  // "localabstract:chrome_devtools_remote" through "host:transport:SERIAL"
  // on that PC's server, closed with its exchange.
  awaitable<AccountInfo> saldo_via_phone_server(std::string id);
  double wall_clock() const;

  devices::AdbManager& adb_;
  ReaderHooks hooks_;
  std::optional<core::Executor> executor_;
  std::map<std::string, core::Task> auto_reads_;
  std::map<std::string, double> last_auto_read_;
};

}  // namespace tessaro::balances
