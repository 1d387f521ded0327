// The web application: the state every route reaches (settings, managers,
// shared records), the router with every route registered, the access
// checks in front of every request, and the startup and shutdown hooks.
// Built once per service run by create_app; used only on the service loop.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config/settings.hpp"
#include "core/task.hpp"
#include "web/access.hpp"
#include "web/app_state.hpp"
#include "web/router.hpp"
#include "web/ws_pushes.hpp"

namespace tessaro::devices {
class AdbManager;
}
namespace tessaro::streaming {
class StreamManager;
class NativeViewerManager;
}
namespace tessaro::input {
class InputRelay;
}
namespace tessaro::balances {
class BalanceManager;
}
namespace tessaro::automation {
class BulkActionRunner;
class AutoClicker;
class ScriptEngine;
}

namespace tessaro::web {

class App {
 public:
  static constexpr const char* TITLE = "Tessaro";
  // The application object's own metadata version, not APP_VERSION.
  static constexpr const char* METADATA_VERSION = "0.1.0";

  // Computes the access policy from the settings and finds the static
  // folder. Routes are registered by create_app.
  explicit App(config::AppSettings settings);
  // The router's middleware refers to this object.
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  // The service's one settings object; the settings route changes it in
  // place and every later reader sees the change.
  config::AppSettings settings;

  // Managers, built in this order by create_app as their issues land:
  //   adb (AdbManager), streams (StreamManager), native
  //   (NativeViewerManager), input_relay (InputRelay over adb and streams),
  //   bulk (BulkActionRunner, bound max_concurrent_installs read once),
  //   scripts (ScriptEngine over adb).
  // Each becomes a member here and its routes a register_*_routes call.

  // The adb worker: device tracking, labelling and device operations. Set
  // by create_app (absent on an App built by hand, whose hooks skip it).
  std::unique_ptr<devices::AdbManager> adb;
  // Every phone's video session (built after adb, whose locks and adb
  // executable its sessions use; destroyed before it).
  std::unique_ptr<streaming::StreamManager> streams;
  // The phones' native windows (the scrcpy desktop program).
  std::unique_ptr<streaming::NativeViewerManager> native;
  // Input to the phones and the tap macros (over adb and streams; destroyed
  // before both).
  std::unique_ptr<input::InputRelay> input_relay;
  // Bulk actions over the selected phones, and the auto-click loops (both
  // over adb; destroyed before it).
  std::unique_ptr<automation::BulkActionRunner> bulk;
  std::unique_ptr<automation::AutoClicker> autoclick;
  // Messages for every "/ws" dashboard besides devices and log.
  WsPushHub pushes;
  // The script catalogue and its runs (over adb; destroyed before it).
  std::unique_ptr<automation::ScriptEngine> scripts;

  // Balance reads, the balance state and the ledger sync (over adb;
  // destroyed before it).
  std::unique_ptr<balances::BalanceManager> balances;

  UpdateState update_state;
  std::optional<UpdateOffer> update_offer;
  BalanceProgress _balance_progress;
  // The auto-stream supervisor; set by startup.
  std::optional<core::Task> auto_stream_task;
  // The battery reads of every online phone; set by startup.
  std::optional<core::Task> battery_task;
  // Whether the phone's native window is open; the supervisor leaves such
  // a phone alone. create_app asks the native viewer; unset means no
  // window is ever open.
  std::function<bool(const std::string& serial)> native_window_open;

  // Where the service really listens, set by the service once it does: a
  // "--host" or a port taken after a busy one differ from the settings.
  // Empty and 0 on an App that no service runs.
  std::string listen_host;
  int listen_port = 0;

  Router& router() { return router_; }
  const Router& router() const { return router_; }

  const AccessPolicy& access_policy() const { return access_; }
  const std::vector<std::string>& _allowed_hosts() const { return access_.allowed_hosts; }
  const std::vector<std::string>& _allowed_origins() const { return access_.allowed_origins; }

  // The browser-origin rule, for the WebSocket handshakes as well.
  bool _origin_allowed(std::optional<std::string_view> origin, std::optional<std::string_view> host) const;

  // The Host check also accepts `host` (the address the service was
  // started with, which may differ from the settings').
  void allow_host_name(std::string_view host) { web::allow_host_name(access_, host); }

  // Host, origin and token checks in front of every request and handshake.
  std::optional<HttpResponse> _origin_middleware(HttpRequest& req);

  // The dashboard folder, and whether it existed at construction (only
  // then is "/static" served).
  const std::filesystem::path& static_dir() const { return static_dir_; }
  bool static_mounted() const { return static_mounted_; }

  // Run by the service when it begins and ends serving, on its loop.
  boost::asio::awaitable<void> startup();
  boost::asio::awaitable<void> shutdown();

  // Points the dashboard at another folder; for tests and packaging.
  void set_static_dir(std::filesystem::path dir);

 private:
  Router router_;
  AccessPolicy access_;
  std::filesystem::path static_dir_;
  bool static_mounted_ = false;
};

// Builds the application with every route registered. Without settings it
// loads its own with load_settings; when that fails the result is null and
// `error` (if given) says why.
std::shared_ptr<App> create_app(std::optional<config::AppSettings> settings = std::nullopt,
                                std::string* error = nullptr);

}  // namespace tessaro::web
