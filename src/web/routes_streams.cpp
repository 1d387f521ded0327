// The stream routes; see routes_streams.hpp.
#include "web/routes_streams.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/task.hpp"
#include "devices/adb_manager.hpp"
#include "logging/log_manager.hpp"
#include "streaming/device_stream.hpp"
#include "streaming/stream_manager.hpp"
#include "web/app.hpp"
#include "web/router.hpp"

namespace tessaro::web {

using boost::asio::awaitable;

namespace {

// Tells three cases apart: a running stream, a start that threw (`failure` holds its text), and a
// start that returned without a live stream, where `alive` is false and `failure` empty.
struct StartOutcome {
  bool alive = false;
  std::optional<std::string> failure;
};

// Starts the phone's stream and logs a failure; the caller sets the flag.
awaitable<StartOutcome> start_one(streaming::StreamManager& streams, const std::string& serial) {
  StartOutcome outcome;
  try {
    auto stream = co_await streams.start_stream(serial);
    // The manager may return null, so the pointer is tested before alive() is called.
    outcome.alive = stream && stream->alive();
  } catch (const std::exception& e) {
    // Passed on so that a cancelled request or walk really ends, instead of being logged as a
    // failed start.
    if (core::is_cancellation(e)) throw;
    outcome.failure = e.what();
  }
  if (outcome.failure) logs().error(fmt::format("Errore avvio stream: {}", *outcome.failure), serial);
  co_return outcome;
}

}  // namespace

void register_stream_routes(App& app) {
  if (!app.adb || !app.streams) return;
  Router& r = app.router();
  devices::AdbManager& adb = *app.adb;
  streaming::StreamManager& streams = *app.streams;

  r.post("/api/stream/{serial}/start", [&adb, &streams](HttpRequest& req) -> awaitable<HttpResponse> {
    const std::string serial = req.path_param("serial");
    devices::DeviceState* device = adb.get_device(serial);
    if (!device || device->status != devices::DeviceStatus::ONLINE)
      co_return error_response(400, "dispositivo non online");
    device->video_stopped = false;  // the operator's start ends the operator's stop
    const StartOutcome outcome = co_await start_one(streams, serial);
    // The record is still there: records are never removed from the map.
    device->streaming = outcome.alive;
    if (outcome.failure) co_return error_response(500, *outcome.failure);
    co_return ok();
  });

  r.post("/api/stream/{serial}/stop", [&adb, &streams](HttpRequest& req) -> awaitable<HttpResponse> {
    const std::string serial = req.path_param("serial");
    // Marked first, so that the supervisor cannot start it meanwhile.
    devices::DeviceState* device = adb.get_device(serial);
    if (device) device->video_stopped = true;
    co_await streams.stop_stream(serial);
    if (device) device->streaming = false;
    co_return ok();
  });

  r.post("/api/stream/start-all", [&adb, &streams](HttpRequest&) -> awaitable<HttpResponse> {
    // Phones that appear during the walk are left to the supervisor.
    std::vector<devices::DeviceState*> snapshot;
    for (auto& record : adb.devices()) snapshot.push_back(&record);
    for (devices::DeviceState* device : snapshot) {
      device->video_stopped = false;
      if (device->status != devices::DeviceStatus::ONLINE) continue;
      const std::string serial = device->serial();
      const StartOutcome outcome = co_await start_one(streams, serial);
      device->streaming = outcome.alive;
    }
    co_return ok();
  });

  r.post("/api/stream/stop-all", [&adb, &streams](HttpRequest&) -> awaitable<HttpResponse> {
    // Stopped until the operator starts them again, one by one or all.
    for (auto& record : adb.devices()) record.video_stopped = true;
    co_await streams.stop_all();
    for (auto& record : adb.devices()) record.streaming = false;
    co_return ok();
  });
}

}  // namespace tessaro::web
