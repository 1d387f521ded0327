// The application object, its hooks and create_app; see app.hpp.
#include "web/app.hpp"

#include <chrono>

#include "automation/autoclick.hpp"
#include "automation/bulk_action_runner.hpp"
#include "balances/balance_manager.hpp"
#include "config/settings_store.hpp"
#include "automation/script_engine.hpp"
#include "devices/adb_manager.hpp"
#include "devices/battery_monitor.hpp"
#include "input/input_relay.hpp"
#include "logging/log_manager.hpp"
#include "platform/paths.hpp"
#include "streaming/device_stream_backend.hpp"
#include "streaming/native_viewer.hpp"
#include "streaming/stream_manager.hpp"
#include "web/auto_stream.hpp"
#include "web/routes.hpp"
#include "web/routes_autoclick.hpp"
#include "web/routes_bulk.hpp"
#include "web/routes_device_order.hpp"
#include "web/routes_pcs.hpp"
#include "web/routes_firewall.hpp"
#include "web/routes_logs.hpp"
#include "web/routes_settings.hpp"
#include "web/routes_zoom.hpp"
#include "web/routes_input.hpp"
#include "web/routes_server_info.hpp"
#include "web/routes_streams.hpp"
#include "web/static_files.hpp"
#include "web/ws_control.hpp"
#include "web/ws_stream.hpp"

namespace tessaro::web {

App::App(config::AppSettings s)
    : settings(std::move(s)),
      access_(make_access_policy(settings.host, settings.port, settings.access_token,
                                 {platform::host_name(), platform::full_host_name()})) {
  set_static_dir(find_static_dir());
  router_.use([this](HttpRequest& req) { return _origin_middleware(req); });
}

App::~App() = default;

void App::set_static_dir(std::filesystem::path dir) {
  std::error_code ec;
  static_mounted_ = std::filesystem::is_directory(dir, ec);
  static_dir_ = std::move(dir);
}

bool App::_origin_allowed(std::optional<std::string_view> origin, std::optional<std::string_view> host) const {
  return origin_allowed(access_, origin, host);
}

std::optional<HttpResponse> App::_origin_middleware(HttpRequest& req) {
  // The token follows the settings object, so a changed token applies at
  // the next request; hosts and origins are fixed at construction.
  if (access_.access_token != settings.access_token) access_.access_token = settings.access_token;
  return check_access(access_, req);
}

boost::asio::awaitable<void> App::startup() {
  logs().info("Tessaro avviato");
  // Logs and returns at once when the adb executable cannot be found: the
  // service then serves without devices.
  if (balances) {
    // Before the first listing, whose online phones get an automatic read.
    auto loop = co_await boost::asio::this_coro::executor;
    balances->start(loop);
  }
  if (adb) co_await adb->start();
  if (adb && adb->running()) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto monitor = std::make_shared<devices::BatteryMonitor>(*adb);
    battery_task = core::Task::spawn(executor, [monitor]() { return monitor->run(); }, "battery");
  }
  if (adb && streams) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto supervisor = std::make_shared<AutoStreamSupervisor>(
        adb->devices(), std::make_shared<ManagerStreamControl>(*streams),
        [this](const std::string& serial) { return native_window_open && native_window_open(serial); });
    auto_stream_task = spawn_auto_stream(executor, std::move(supervisor));
  }
}

boost::asio::awaitable<void> App::shutdown() {
  if (battery_task) {
    battery_task->cancel();
    co_await battery_task->join();
  }
  if (auto_stream_task) {
    auto_stream_task->cancel();
    try {
      co_await auto_stream_task->join(std::chrono::seconds(2));
    } catch (...) {
      // A cancelled or late supervisor does not hold up the shutdown.
    }
  }
  // Bulk work and auto-click loops end before the managers they use.
  if (bulk) co_await bulk->shutdown();
  if (autoclick) co_await autoclick->stop_all();
  if (balances) balances->stop();
  // Then: stop every stream, then stop device tracking.
  if (streams) co_await streams->stop_all();
  if (adb) co_await adb->stop();
  logs().info("Tessaro fermato");
}

std::shared_ptr<App> create_app(std::optional<config::AppSettings> settings, std::string* error) {
  if (!settings) {
    auto loaded = config::load_settings();
    if (!loaded.settings) {
      if (error) *error = loaded.error;
      return nullptr;
    }
    settings = std::move(loaded.settings);
  }
  auto app = std::make_shared<App>(std::move(*settings));
  try {
    // Loads the per-device stores: a broken one stops the start.
    app->adb = std::make_unique<devices::AdbManager>(app->settings);
    // Loads "device_overrides.json", with the same consequence.
    app->streams = std::make_unique<streaming::StreamManager>(
        app->settings, std::make_shared<streaming::AdbStreamBackend>(*app->adb, app->settings));
    app->adb->set_pc_lost_hook([streams = app->streams.get()](std::string id) -> core::awaitable<void> {
      co_await streams->stop_stream(std::move(id));
    });
    app->native = std::make_unique<streaming::NativeViewerManager>();
    // The supervisor asks this of every online phone without a stream at
    // each pass, so a window the user closed leaves its card within one.
    app->native_window_open = [app = app.get()](const std::string& serial) {
      const bool open = app->native->is_running(serial);
      if (devices::DeviceState* device = app->adb->get_device(serial)) device->native_window = open;
      return open;
    };
    app->input_relay = std::make_unique<input::InputRelay>(*app->adb, *app->streams);
    app->bulk = std::make_unique<automation::BulkActionRunner>(
        *app->adb, static_cast<std::size_t>(app->settings.max_concurrent_installs));
    app->autoclick = std::make_unique<automation::AutoClicker>(*app->adb);
    app->scripts = std::make_unique<automation::ScriptEngine>(*app->adb);
    // Loads "balances_state.json" and the ledger accounts file.
    app->balances = std::make_unique<balances::BalanceManager>(app->settings, *app->adb);
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return nullptr;
  }
  register_page_routes(*app);
  register_info_routes(*app);
  register_server_info_routes(*app);
  register_device_routes(*app);
  register_device_order_routes(*app);
  register_pc_routes(*app);
  register_zoom_routes(*app);
  register_settings_routes(*app);
  register_firewall_routes(*app);
  register_log_routes(*app);
  register_stream_routes(*app);
  register_stream_websocket(*app);
  register_input_routes(*app);
  register_control_websocket(*app);
  register_update_routes(*app);
  register_bulk_routes(*app);
  register_autoclick_routes(*app);
  register_script_routes(*app);
  register_balance_routes(*app);
  return app;
}

}  // namespace tessaro::web
