// The settings routes; see routes_settings.hpp.
#include "web/routes_settings.hpp"

#include <exception>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/settings_export.hpp"
#include "config/settings_store.hpp"
#include "config/settings_update.hpp"
#include "core/json_text.hpp"
#include "core/task.hpp"
#include "devices/adb_manager.hpp"
#include "logging/log_manager.hpp"
#include "platform/desktop.hpp"
#include "streaming/device_stream.hpp"
#include "streaming/stream_manager.hpp"
#include "web/app.hpp"
#include "web/app_version.hpp"
#include "web/form_data.hpp"
#include "web/router.hpp"

namespace tessaro::web {

using boost::asio::awaitable;
using nlohmann::ordered_json;

namespace {

// Fills the empty hooks once, so the handlers can call both without a test; calling an empty
// std::function would throw.
SettingsRouteHooks with_defaults(SettingsRouteHooks hooks) {
  if (!hooks.set_run_at_boot)
    hooks.set_run_at_boot = [](bool enabled, std::string& error) {
      // Only `failed` counts as an error; whatever else the platform reports is a success for the
      // caller.
      return platform::set_run_at_boot(enabled, error) != platform::RunAtBootResult::failed;
    };
  if (!hooks.now) hooks.now = [] { return std::chrono::system_clock::now(); };
  return hooks;
}

// The body in its own key order (the walk follows it); 422 when it is not a
// JSON object.
ordered_json object_body(const HttpRequest& req) {
  ordered_json body = request_ordered_json(req.body);
  if (body.is_discarded()) throw HttpError(422, ordered_json{{"ok", false}, {"error", "corpo JSON non valido"}});
  if (!body.is_object()) throw HttpError(422, ordered_json{{"ok", false}, {"error", "atteso un oggetto JSON"}});
  return body;
}

HttpResponse failure(int status, const std::string& text) {
  return json_response(status, ordered_json{{"ok", false}, {"error", text}});
}

// Stops every stream, then starts one for each online phone in map order.
awaitable<void> restart_all_streams(App& app) {
  // Without a stream manager there is nothing to restart. Without an adb manager the streams are
  // still stopped, but there is no phone list to start them from.
  if (!app.streams) co_return;
  co_await app.streams->stop_all();
  if (!app.adb) co_return;
  std::vector<devices::DeviceState*> snapshot;
  // Pointers are collected first because the loop below suspends at each start, and the map may
  // gain phones meanwhile. This relies on the records keeping their address.
  for (auto& record : app.adb->devices()) snapshot.push_back(&record);
  for (devices::DeviceState* device : snapshot) {
    // The status is read when the phone's turn comes, not when the snapshot is taken, so one that
    // went offline during the earlier starts is skipped.
    if (device->status != devices::DeviceStatus::ONLINE) continue;
    const std::string serial = device->serial();
    std::string problem;
    try {
      auto stream = co_await app.streams->start_stream(serial);
      device->streaming = stream != nullptr;
    } catch (const std::exception& e) {
      // A cancellation has to end the whole walk. Treated as this phone's problem, it would be
      // logged and the loop would carry on.
      if (core::is_cancellation(e)) throw;
      problem = e.what();
    }
    // One phone's failure clears its flag and is logged under its serial, and the walk goes on
    // with the next phone.
    if (!problem.empty()) {
      device->streaming = false;
      logs().error(fmt::format("Errore riavvio stream: {}", problem), serial);
    }
  }
}

}  // namespace

void register_settings_routes(App& app, SettingsRouteHooks given) {
  Router& r = app.router();
  auto hooks = std::make_shared<SettingsRouteHooks>(with_defaults(std::move(given)));

  // Neither secret leaves through this route: the page of a colleague
  // reads it as well.
  r.get("/api/settings", [&app](HttpRequest&) -> awaitable<HttpResponse> {
    co_return json_response(200, app.settings.to_json(/*include_secrets=*/false));
  });

  r.post("/api/settings", [&app, hooks](HttpRequest& req) -> awaitable<HttpResponse> {
    const ordered_json body = object_body(req);
    auto run_at_boot = [&hooks](bool enabled) {
      std::string error;
      if (!hooks->set_run_at_boot(enabled, error))
        logs().warn(fmt::format("Errore impostazione avvio Windows: {}", error), "", 30.0);
    };
    // The settings object is shared: what the walk applied before a bad
    // value stays in memory, unsaved until a later update succeeds.
    const auto applied = config::apply_settings_update(app.settings, body, run_at_boot);
    if (!applied.ok) co_return failure(applied.refused ? 422 : 500, applied.error);
    const auto saved = config::save_settings(app.settings);
    if (!saved) co_return failure(500, fmt::format("salvataggio impostazioni non riuscito: {}", saved.error));
    co_return ok();
  });

  r.post("/api/settings/apply-stream", [&app](HttpRequest&) -> awaitable<HttpResponse> {
    co_await restart_all_streams(app);
    co_return ok();
  });

  r.get("/api/settings/export", [&app, hooks](HttpRequest&) -> awaitable<HttpResponse> {
    const auto now = hooks->now();
    auto built = config::build_settings_export(app.settings, APP_VERSION, now);
    if (!built.content) co_return failure(500, built.error);
    co_return download_response(core::json_dump_pretty(*built.content), "application/json",
                                config::settings_export_file_name(now));
  });
}

}  // namespace tessaro::web
