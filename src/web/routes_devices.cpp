// GET "/api/devices", the labelling routes under "/api/devices/{serial}/",
// screen-on/off, reboot, screenshot and POST "/api/adb/restart".
#include "web/routes_devices.hpp"

#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "devices/adb_manager.hpp"
#include "input/input_relay.hpp"
#include "web/app.hpp"
#include "web/params.hpp"
#include "web/routes.hpp"

namespace tessaro::web {

using boost::asio::awaitable;

namespace {

// A phone command's answer is what happened: {"ok": true}, 400 for a phone
// adb does not have, 500 with the outcome ("fallito: …", "scaduto dopo …").
HttpResponse outcome_response(const devices::PhoneOutcome& outcome) {
  if (outcome.ok()) return ok();
  return error_response(outcome.kind == devices::OutcomeKind::phone_gone ? 400 : 500, outcome.text);
}

// A labelling change the store could not keep is a failure, not a success:
// the record changed in memory but would be lost at the next start.
HttpResponse saved_or_failure(const devices::SaveOutcome& outcome) {
  if (outcome.ok) return ok();
  nlohmann::ordered_json body = {{"ok", false}, {"error", fmt::format("salvataggio non riuscito: {}", outcome.error)}};
  return json_response(500, body);
}

int order_param(const HttpRequest& req) {
  const std::int64_t order = int_param(req, "order", 0);
  if (order < std::numeric_limits<int>::min() || order > std::numeric_limits<int>::max())
    throw_invalid_param("order");
  return static_cast<int>(order);
}

}  // namespace

nlohmann::ordered_json devices_message(const App& app) {
  nlohmann::ordered_json data = nlohmann::ordered_json::array();
  if (app.adb)
    for (const auto& record : app.adb->devices()) data.push_back(record.to_dict());
  nlohmann::ordered_json message = nlohmann::ordered_json::object();
  message["type"] = "devices";
  message["data"] = std::move(data);
  // The input relay's modes; an App built without one broadcasts nothing
  // and focuses nothing.
  const input::InputRelay* relay = app.input_relay.get();
  message["broadcast"] = relay ? relay->broadcast_mode() : false;
  const std::optional<std::string> focused = relay ? relay->focused_serial() : std::nullopt;
  message["focused"] = focused ? nlohmann::ordered_json(*focused) : nlohmann::ordered_json(nullptr);
  return message;
}

void register_device_routes(App& app) {
  // create_app builds the manager before registering routes; an App built
  // by hand without one has no device routes.
  if (!app.adb) return;
  Router& r = app.router();
  devices::AdbManager& adb = *app.adb;

  r.get("/api/devices", [&app](HttpRequest&) -> awaitable<HttpResponse> {
    co_return json_response(200, devices_message(app));
  });

  r.post("/api/devices/{serial}/label", [&adb](HttpRequest& req) -> awaitable<HttpResponse> {
    const std::string label = require_text(req, "label");
    co_return saved_or_failure(adb.set_label(req.path_param("serial"), label));
  });

  r.post("/api/devices/{serial}/label-color", [&adb](HttpRequest& req) -> awaitable<HttpResponse> {
    const std::string color = require_text(req, "color");
    co_return saved_or_failure(adb.set_label_color(req.path_param("serial"), color));
  });

  r.post("/api/devices/{serial}/order", [&adb](HttpRequest& req) -> awaitable<HttpResponse> {
    const int order = order_param(req);
    co_return saved_or_failure(adb.set_order(req.path_param("serial"), order));
  });

  // The selection is the dashboard's, kept on the record only; an unknown
  // serial changes nothing and still answers ok.
  r.post("/api/devices/{serial}/select", [&adb](HttpRequest& req) -> awaitable<HttpResponse> {
    const bool selected = bool_param(req, "selected", true);
    adb.set_selected(req.path_param("serial"), selected);
    co_return ok();
  });

  r.post("/api/devices/{serial}/screen-on", [&adb](HttpRequest& req) -> awaitable<HttpResponse> {
    std::string serial = req.path_param("serial");
    co_return outcome_response(co_await adb.screen_on(serial));
  });

  r.post("/api/devices/{serial}/screen-off", [&adb](HttpRequest& req) -> awaitable<HttpResponse> {
    std::string serial = req.path_param("serial");
    co_return outcome_response(co_await adb.screen_off(serial));
  });

  r.post("/api/devices/{serial}/reboot", [&adb](HttpRequest& req) -> awaitable<HttpResponse> {
    std::string serial = req.path_param("serial");
    co_return outcome_response(co_await adb.reboot(serial));
  });

  r.get("/api/devices/{serial}/screenshot", [&adb](HttpRequest& req) -> awaitable<HttpResponse> {
    std::string serial = req.path_param("serial");
    std::optional<std::string> png = co_await adb.take_screenshot_raw(serial);
    if (!png) co_return error_response(500, "screenshot fallito");
    HttpResponse response;
    response.content_type = "image/png";
    response.body = std::move(*png);
    co_return response;
  });

  r.post("/api/adb/restart", [&adb](HttpRequest&) -> awaitable<HttpResponse> {
    const bool restarted = co_await adb.restart_adb_server();
    if (!restarted) {
      nlohmann::ordered_json failure = {{"ok", false}, {"error", "riavvio ADB fallito"}};
      co_return json_response(500, failure);
    }
    nlohmann::ordered_json success = {{"ok", true}, {"message", "Daemon ADB riavviato"}};
    co_return json_response(200, success);
  });
}

}  // namespace tessaro::web
