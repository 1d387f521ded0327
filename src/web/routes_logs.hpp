// The log routes: GET "/api/logs" (the history, oldest first) and POST
// "/api/client-log" (a line from the dashboard's script into the log).
#pragma once

#include <chrono>
#include <functional>

namespace tessaro::web {

class App;

// `now` dates the client lines for their rate bound; empty: the steady clock.
void register_log_routes(App& app, std::function<std::chrono::steady_clock::time_point()> now = {});

}  // namespace tessaro::web
