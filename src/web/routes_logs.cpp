// The log routes; see routes_logs.hpp.
#include "web/routes_logs.hpp"

#include <limits>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging/log_manager.hpp"
#include "web/app.hpp"
#include "web/client_log.hpp"
#include "web/params.hpp"
#include "web/router.hpp"

namespace tessaro::web {

using boost::asio::awaitable;

namespace {

// A page sends a handful of lines; anything bigger is not a log line.
constexpr std::size_t CLIENT_LOG_BODY_LIMIT = 16 * 1024;

// A line that was not logged is no HTTP error: the status stays 200 and only "ok" tells the page.
HttpResponse answer(bool logged) { return json_response(200, nlohmann::ordered_json{{"ok", logged}}); }

}  // namespace

void register_log_routes(App& app, std::function<std::chrono::steady_clock::time_point()> now) {
  Router& r = app.router();
  // Filled in before the handler copies `now`, because calling an empty std::function throws.
  if (!now) now = [] { return std::chrono::steady_clock::now(); };

  r.get("/api/logs", [](HttpRequest& req) -> awaitable<HttpResponse> {
    // With the bound below, 50 stays 50, -3 becomes 0, and 3000000000, too large for an int,
    // becomes 0 as well instead of being cut to an unrelated number by the cast.
    const std::int64_t limit = int_param(req, "limit", 200);
    // 0 (and anything below) is the whole history, at most 2000 entries.
    const int bounded = limit > std::numeric_limits<int>::max() ? 0 : static_cast<int>(std::max<std::int64_t>(limit, 0));
    co_return json_response(200, logs().history(bounded));
  });

  // One limiter for the route, kept alive by the handler that shares it. admit gets only the time,
  // so the lines of all clients count against the same bound.
  auto limiter = std::make_shared<ClientLogLimiter>();
  r.post(
      "/api/client-log",
      [limiter, now](HttpRequest& req) -> awaitable<HttpResponse> {
        // Parsed before the limiter is asked, so a body that is no log line does not touch the
        // limiter's state.
        auto line = parse_client_log(req.body);
        if (!line) co_return answer(false);
        std::size_t dropped = 0;
        const bool admitted = limiter->admit(now(), dropped);
        // Reported before the admission test, so a count handed out together with a refusal still
        // reaches the log.
        if (dropped > 0)
          logs().warn(fmt::format("[CLIENT] {} righe del browser scartate: troppe in poco tempo", dropped));
        if (!admitted) co_return answer(false);
        logs().log(std::move(line->message), line->level, std::move(line->serial));
        co_return answer(true);
      },
      BodyPolicy{CLIENT_LOG_BODY_LIMIT, false});
}

}  // namespace tessaro::web
