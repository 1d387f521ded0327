// The input and macro routes; see routes_input.hpp.
#include "web/routes_input.hpp"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "input/input_relay.hpp"
#include "web/app.hpp"
#include "web/params.hpp"
#include "web/router.hpp"

namespace tessaro::web {

using boost::asio::awaitable;

namespace {

// {"ok": true} only when the input went out to at least one phone.
HttpResponse input_answer(const input::InputResult& result) {
  // Tested before `sent`, since a result with neither targets nor deliveries would otherwise get
  // the 500. Having nobody to send to is the caller's situation, hence a 400.
  if (result.targets == 0) return error_response(400, "Nessun dispositivo a cui inviare l'input");
  // There were targets but none took the input. A partial delivery, say targets 3 and sent 1,
  // passes both tests and answers ok.
  if (result.sent == 0) return error_response(500, "Input non inviato: nessun dispositivo l'ha ricevuto");
  return ok();
}

}  // namespace

void register_input_routes(App& app) {
  if (!app.input_relay) return;
  Router& r = app.router();
  // The handlers below keep this reference and not the App, so the relay must stay in place for as
  // long as the router can call them. Replacing app.input_relay after this point would not reach
  // them.
  input::InputRelay& relay = *app.input_relay;

  r.post("/api/input/focus/{serial}", [&relay](HttpRequest& req) -> awaitable<HttpResponse> {
    // The serial is handed on as it came, with no check here that such a phone is known.
    relay.set_focused_serial(req.path_param("serial"));
    co_return ok();
  });

  r.post("/api/input/broadcast", [&relay](HttpRequest& req) -> awaitable<HttpResponse> {
    // A request without "enabled" switches broadcast on; turning it off takes an explicit false.
    // The answer repeats the value that was applied.
    const bool enabled = bool_param(req, "enabled", true);
    relay.set_broadcast_mode(enabled);
    nlohmann::ordered_json body = {{"ok", true}, {"broadcast", enabled}};
    co_return json_response(200, body);
  });

  r.post("/api/input/tap", [&relay](HttpRequest& req) -> awaitable<HttpResponse> {
    const std::int64_t x = require_int(req, "x"), y = require_int(req, "y");
    // 0 for both tells the relay that no view size was given, so a page that shows the phone
    // scaled has to send w and h along with the point.
    const std::int64_t w = int_param(req, "w", 0), h = int_param(req, "h", 0);
    // Without a view size the point is in the phone's own pixels.
    const input::InputResult result = co_await relay.tap(static_cast<double>(x), static_cast<double>(y), w, h);
    co_return input_answer(result);
  });

  r.post("/api/input/swipe", [&relay](HttpRequest& req) -> awaitable<HttpResponse> {
    const std::int64_t x1 = require_int(req, "x1"), y1 = require_int(req, "y1");
    const std::int64_t x2 = require_int(req, "x2"), y2 = require_int(req, "y2");
    const std::int64_t duration = int_param(req, "duration", 300);
    // No view size: the points are in the phone's own pixels, mapped through
    // its screen size on the channel, or sent as they are through adb.
    const input::InputResult result =
        co_await relay.swipe(static_cast<double>(x1), static_cast<double>(y1), static_cast<double>(x2),
                             static_cast<double>(y2), static_cast<double>(duration), 0, 0);
    co_return input_answer(result);
  });

  r.post("/api/input/keyevent", [&relay](HttpRequest& req) -> awaitable<HttpResponse> {
    const std::int64_t keycode = require_int(req, "keycode");
    const input::InputResult result = co_await relay.keyevent(keycode, 0);
    co_return input_answer(result);
  });

  r.post("/api/input/text", [&relay](HttpRequest& req) -> awaitable<HttpResponse> {
    // A local copy moved into the relay, so the text does not depend on the request while the
    // coroutine is suspended.
    std::string text = require_text(req, "text");
    const input::InputResult result = co_await relay.text(std::move(text));
    co_return input_answer(result);
  });

  r.get("/api/macros", [&relay](HttpRequest&) -> awaitable<HttpResponse> {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    // There is no co_await between the two reads, so no other coroutine on this thread can start
    // or end a recording between the list and the flag.
    body["macros"] = relay.list_macros();
    body["recording"] = relay.is_recording();
    co_return json_response(200, body);
  });

  r.post("/api/macro/stop", [&relay](HttpRequest& req) -> awaitable<HttpResponse> {
    std::string name = text_param(req, "name", "");
    // A missing name goes on as an empty string, and the relay decides what to do with it. The
    // name that comes back is the one to report, not the one requested.
    const std::optional<std::string> saved = co_await relay.stop_record(std::move(name));
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    // The status is 200 whether or not something was saved, so a client has to look at "ok".
    body["ok"] = saved.has_value();
    // The key is present in both cases, with null when nothing was saved. Both branches are
    // wrapped as JSON because a string and a null have no common type for the conditional.
    body["name"] = saved ? nlohmann::ordered_json(*saved) : nlohmann::ordered_json(nullptr);
    co_return json_response(200, body);
  });

  r.post("/api/macro/{name}/replay", [&relay](HttpRequest& req) -> awaitable<HttpResponse> {
    std::string name = req.path_param("name");
    // The answer waits until the relay's coroutine returns. A macro that was not played still
    // gives status 200, with "ok" false.
    const bool played = co_await relay.replay_macro(std::move(name));
    nlohmann::ordered_json body = {{"ok", played}};
    co_return json_response(200, body);
  });

  r.del("/api/macro/{name}", [&relay](HttpRequest& req) -> awaitable<HttpResponse> {
    relay.delete_macro(req.path_param("name"));
    co_return ok();
  });
}

}  // namespace tessaro::web
