// The settings routes: GET and POST "/api/settings", POST
// "/api/settings/apply-stream" (restart every stream with the current
// settings) and GET "/api/settings/export" (the download).
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace tessaro::web {

class App;

struct SettingsRouteHooks {
  // Registers or removes the start at login; false with `error` set when
  // that failed. Empty: the platform's own entry.
  std::function<bool(bool enabled, std::string& error)> set_run_at_boot;
  // The time the export carries. Empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
};

void register_settings_routes(App& app, SettingsRouteHooks hooks = {});

}  // namespace tessaro::web
