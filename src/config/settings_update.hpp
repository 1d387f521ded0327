// Applying a settings change sent by the dashboard: the keys it may change,
// their conversions and clamps, walked in the body's order.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "config/settings.hpp"

namespace tessaro::config {

struct SettingsUpdateResult {
  bool ok = true;
  // The key whose value is no whole number, and why; the keys before it
  // are already applied.
  std::string error;
  // The value was refused as such (an adb_servers entry that fails its
  // checks) rather than not being a number: the request's fault.
  bool refused = false;
};

// Called with the new value of "start_with_windows" when the body carries
// it, right where the key stands in the walk.
using RunAtBootChange = std::function<void(bool enabled)>;

// Walks the members of `body` (an object) in order and applies each known
// one to `settings` in place; unknown keys at either level are ignored, a
// "stream" that is not an object too. Stops at the first value that cannot
// become a whole number, leaving the earlier changes applied. Saves nothing.
SettingsUpdateResult apply_settings_update(AppSettings& settings, const nlohmann::ordered_json& body,
                                           const RunAtBootChange& on_run_at_boot = {});

// false, null, 0, "", [] and {} are false; everything else is true.
bool truthy(const nlohmann::ordered_json& value);

}  // namespace tessaro::config
