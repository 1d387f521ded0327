// The auto-clicker's helper route (routes_autoclick.cpp); the loops
// themselves are started and stopped on "/ws".
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace tessaro::web {

class App;

// Width and height from `wm size` output: the override when set, else the
// physical size.
std::optional<std::pair<int, int>> parse_wm_size(const std::string& text);

void register_autoclick_routes(App& app);

}  // namespace tessaro::web
