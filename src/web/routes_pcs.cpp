// The farm PC routes; see routes_pcs.hpp.
#include "web/routes_pcs.hpp"

#include <nlohmann/json.hpp>

#include "config/adb_servers.hpp"
#include "devices/adb_manager.hpp"
#include "web/app.hpp"
#include "web/params.hpp"
#include "web/router.hpp"

namespace tessaro::web {

using boost::asio::awaitable;
using nlohmann::ordered_json;

void register_pc_routes(App& app) {
  if (!app.adb) return;
  Router& r = app.router();
  devices::AdbManager& adb = *app.adb;

  r.get("/api/pcs", [&adb](HttpRequest&) -> awaitable<HttpResponse> {
    co_return json_response(200, ordered_json{{"pcs", adb.pcs_json()}});
  });

  // The body is one entry as the settings hold it; it is checked by the
  // same rules, so "Prova" never reaches an address the settings refuse.
  r.post("/api/pcs/test", [&adb](HttpRequest& req) -> awaitable<HttpResponse> {
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    auto parsed = config::adb_servers_from_json(nlohmann::json::array({body}));
    if (!parsed.error.empty() || parsed.servers.empty())
      co_return json_response(422, ordered_json{{"ok", false}, {"error", parsed.error.empty() ? "voce non valida" : parsed.error}});
    const auto probe = co_await adb.probe_adb_server(parsed.servers.front());
    ordered_json answer{{"ok", probe.ok}};
    if (probe.ok) {
      answer["version"] = probe.version;
      answer["phones"] = probe.phones;
    } else {
      answer["error"] = probe.error;
    }
    co_return json_response(200, answer);
  });

  // "Aggiungi telefono Wi-Fi": adb connect ADDRESS, kept connected.
  r.post("/api/devices/wifi", [&adb](HttpRequest& req) -> awaitable<HttpResponse> {
    const std::string address = require_text(req, "address");
    const auto outcome = co_await adb.connect_wifi(address);
    co_return json_response(outcome.ok ? 200 : outcome.bad_address ? 422 : 502, ordered_json{{"ok", outcome.ok}, {outcome.ok ? "message" : "error", outcome.text}});
  });

  // Forgets an added address: no longer connected again, at start or after a drop.
  r.del("/api/devices/wifi", [&adb](HttpRequest& req) -> awaitable<HttpResponse> {
    const std::string address = require_text(req, "address");
    const auto outcome = co_await adb.forget_wifi(address);
    co_return json_response(outcome.ok ? 200 : outcome.bad_address ? 422 : 404, ordered_json{{"ok", outcome.ok}, {outcome.ok ? "message" : "error", outcome.text}});
  });

  // "Passa a Wi-Fi" for a USB phone: adb tcpip 5555, then connect.
  r.post("/api/devices/{serial}/wifi", [&adb](HttpRequest& req) -> awaitable<HttpResponse> {
    const auto outcome = co_await adb.switch_to_wifi(req.path_param("serial"));
    co_return json_response(outcome.ok ? 200 : 502, ordered_json{{"ok", outcome.ok}, {outcome.ok ? "message" : "error", outcome.text}});
  });
}

}  // namespace tessaro::web
