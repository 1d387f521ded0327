// The zoom and stream-quality routes; see routes_zoom.hpp.
#include "web/routes_zoom.hpp"

#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/task.hpp"
#include "devices/adb_manager.hpp"
#include "streaming/stream_manager.hpp"
#include "web/app.hpp"
#include "web/params.hpp"
#include "web/router.hpp"

namespace tessaro::web {

using boost::asio::awaitable;
using nlohmann::ordered_json;

namespace {

// A 400 means the phone's state ruled the request out before any stream was touched; failed()
// answers 500 for an operation that was tried and went wrong.
HttpResponse not_online() { return json_response(400, ordered_json{{"ok", false}, {"error", "device non online"}}); }
HttpResponse failed(const std::string& text) { return json_response(500, ordered_json{{"ok", false}, {"error", text}}); }

// An unknown serial gives a null record and counts as not online, so callers need no separate test
// for it.
bool online(devices::AdbManager& adb, const std::string& serial) {
  const devices::DeviceState* device = adb.get_device(serial);
  return device && device->status == devices::DeviceStatus::ONLINE;
}

// Above 0: the phone's own value; 0 or less: none (the global one applies).
std::optional<int> override_param(const HttpRequest& req, const char* name) {
  // Read as 64 bits so that a value too large for int is noticed rather than wrapped: 3000000000
  // is above 2147483647 and is reported as invalid, while 0 and -1 both mean no override.
  const std::int64_t value = int_param(req, name, 0);
  if (value <= 0) return std::nullopt;
  if (value > std::numeric_limits<int>::max()) throw_invalid_param(name);
  return static_cast<int>(value);
}

// Runs a stream operation that may start or restart a session: its failure
// text, empty on success.
template <class Operation>
awaitable<std::string> attempt(Operation operation) {
  // Joins the two ways an operation can fail, an error text in its result or an exception, into
  // one string. Cancellation is rethrown, because turning it into text would let the handler carry
  // on and answer 500. The operations passed in capture the handler's locals by reference, which
  // works because the handler awaits this coroutine to its end.
  std::string problem;
  try {
    const streaming::StreamParamsResult result = co_await operation();
    problem = result.error;
  } catch (const std::exception& e) {
    if (core::is_cancellation(e)) throw;
    problem = e.what();
  }
  co_return problem;
}

}  // namespace

void register_zoom_routes(App& app) {
  if (!app.adb || !app.streams) return;
  Router& r = app.router();
  devices::AdbManager& adb = *app.adb;
  streaming::StreamManager& streams = *app.streams;

  r.post("/api/devices/{serial}/zoom", [&adb, &streams](HttpRequest& req) -> awaitable<HttpResponse> {
    const std::string serial = req.path_param("serial");
    if (!online(adb, serial)) co_return not_online();
    const std::string problem = co_await attempt([&] { return streams.set_device_zoom(serial); });
    if (!problem.empty()) co_return failed(problem);
    co_return ok();
  });

  r.post("/api/devices/{serial}/unzoom", [&app, &streams](HttpRequest& req) -> awaitable<HttpResponse> {
    const std::string serial = req.path_param("serial");
    const auto zoomed = streams.get_stream(serial);
    const bool was_zoomed = zoomed && zoomed->alive() && zoomed->_pre_zoom;
    const std::string problem = co_await attempt([&] { return streams.unset_device_zoom(serial); });
    if (!problem.empty()) co_return failed(problem);
    // Putting back values that are absent restarts nothing, so the session
    // would stay at the zoom quality until it reconnects: when the grid
    // quality differs, the closing full-screen view restarts it now.
    const auto serving = streams.get_stream(serial);
    if (was_zoomed && serving == zoomed && serving->alive()) {
      const auto wanted = serving->overrides();
      const auto& global = app.settings.stream;
      const streaming::StreamOverrides zoom{streaming::ZOOM_MAX_SIZE, streaming::ZOOM_MAX_FPS,
                                            streaming::ZOOM_BIT_RATE};
      const streaming::StreamOverrides grid{wanted.max_size.value_or(global.max_size),
                                            wanted.max_fps.value_or(global.max_fps),
                                            wanted.bit_rate.value_or(global.bit_rate)};
      if (grid != zoom) co_await streams.restart_stream(serial);
    }
    co_return ok();
  });

  // The quality the phone's running stream uses now (its own values, else
  // the global ones), for the full-screen view to show what is in effect.
  r.get("/api/devices/{serial}/stream-quality", [&app, &streams](HttpRequest& req) -> awaitable<HttpResponse> {
    const std::string serial = req.path_param("serial");
    const auto stream = streams.get_stream(serial);
    const streaming::StreamOverrides own = stream ? stream->overrides() : streaming::StreamOverrides{};
    const auto& global = app.settings.stream;
    ordered_json body = {{"ok", true},
                         {"running", stream && stream->alive()},
                         {"zoomed", stream && stream->_pre_zoom.has_value()},
                         {"max_size", own.max_size.value_or(global.max_size)},
                         {"max_fps", own.max_fps.value_or(global.max_fps)},
                         {"bit_rate", own.bit_rate.value_or(global.bit_rate)}};
    co_return json_response(200, body);
  });

  r.post("/api/devices/{serial}/stream-quality", [&app, &adb, &streams](HttpRequest& req) -> awaitable<HttpResponse> {
    streaming::StreamOverrides wanted;
    wanted.max_size = override_param(req, "max_size");
    wanted.max_fps = override_param(req, "max_fps");
    wanted.bit_rate = override_param(req, "bit_rate");
    const std::string serial = req.path_param("serial");
    if (!online(adb, serial)) co_return not_online();
    const std::string problem = co_await attempt([&] { return streams.set_device_stream_params(serial, wanted); });
    if (!problem.empty()) co_return failed(problem);
    // Records are never removed, so the one checked above is still there.
    adb.get_device(serial)->streaming = true;
    const auto& global = app.settings.stream;
    ordered_json body = {{"ok", true},
                         {"max_size", wanted.max_size.value_or(global.max_size)},
                         {"max_fps", wanted.max_fps.value_or(global.max_fps)},
                         {"bit_rate", wanted.bit_rate.value_or(global.bit_rate)}};
    co_return json_response(200, body);
  });
}

}  // namespace tessaro::web
