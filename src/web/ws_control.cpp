// The control WebSocket; see ws_control.hpp.
#include "web/ws_control.hpp"

#include <cmath>
#include <map>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "automation/autoclick.hpp"
#include "core/task.hpp"
#include "core/timing.hpp"
#include "devices/adb_manager.hpp"
#include "input/input_relay.hpp"
#include "streaming/device_stream.hpp"
#include "streaming/native_viewer.hpp"
#include "streaming/stream_manager.hpp"
#include "web/app.hpp"
#include "web/params.hpp"
#include "web/repeated_warning.hpp"
#include "web/router.hpp"
#include "web/routes_devices.hpp"

namespace tessaro::web {

using boost::asio::awaitable;

namespace {

constexpr auto ROTATE_RESTART_PAUSE = std::chrono::milliseconds(500);

std::string dump_text(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

using core::is_cancellation;

// A frame size from the dashboard's JSON number: truncated, and kept within
// what a control message can carry so that a wild value cannot overflow.
std::int64_t frame_extent(double value) {
  if (!std::isfinite(value)) return 0;
  return static_cast<std::int64_t>(std::trunc(std::clamp(value, -1.0e9, 1.0e9)));
}

bool online(const devices::DeviceState* device) {
  return device && device->status == devices::DeviceStatus::ONLINE;
}

// The commands over the application's managers. A manager the application
// lacks makes its commands do nothing.
class AppCommandTarget : public WsCommandTarget {
 public:
  explicit AppCommandTarget(App& app) : app_(app) {}

  void focus(std::string serial) override {
    // This dashboard's own focus steers its input; the relay's (the last
    // one set by anyone) is what the devices push shows. The empty serial
    // is stored too: the dashboard clears the focus with it.
    focus_ = serial;
    if (auto* relay = app_.input_relay.get()) relay->set_focused_serial(std::move(serial));
  }
  void broadcast(bool enabled) override {
    if (auto* relay = app_.input_relay.get()) relay->set_broadcast_mode(enabled);
  }
  void selection(std::vector<std::string> serials) override { selection_ = std::move(serials); }
  // The scope is a named value in each: g++ 12 mishandles a temporary
  // that holds a string inside a co_await expression.
  awaitable<void> touch(std::string action, double x, double y, double w, double h, double pressure) override {
    auto* relay = app_.input_relay.get();
    if (!relay) co_return;
    const input::InputScope own = scope();
    co_await relay->touch(std::move(action), x, y, frame_extent(w), frame_extent(h), pressure, own);
  }
  awaitable<void> scroll(double x, double y, double w, double h, double hscroll, double vscroll) override {
    auto* relay = app_.input_relay.get();
    if (!relay) co_return;
    const input::InputScope own = scope();
    co_await relay->scroll(x, y, frame_extent(w), frame_extent(h), hscroll, vscroll, own);
  }
  awaitable<void> tap(double x, double y, double w, double h) override {
    auto* relay = app_.input_relay.get();
    if (!relay) co_return;
    const input::InputScope own = scope();
    co_await relay->tap(x, y, frame_extent(w), frame_extent(h), own);
  }
  awaitable<void> swipe(double x1, double y1, double x2, double y2, double duration, double w, double h) override {
    auto* relay = app_.input_relay.get();
    if (!relay) co_return;
    const input::InputScope own = scope();
    co_await relay->swipe(x1, y1, x2, y2, duration, frame_extent(w), frame_extent(h), own);
  }
  awaitable<void> keyevent(int keycode, int metastate, std::optional<std::string> serial) override {
    auto* relay = app_.input_relay.get();
    if (!relay) co_return;
    const input::InputScope own = scope();
    co_await relay->keyevent(keycode, metastate, std::move(serial), own);
  }
  awaitable<void> text(std::string text, std::optional<std::string> serial) override {
    auto* relay = app_.input_relay.get();
    if (!relay) co_return;
    const input::InputScope own = scope();
    co_await relay->text(std::move(text), std::move(serial), own);
  }
  awaitable<void> macro_record(bool recording, std::string name) override {
    auto* relay = app_.input_relay.get();
    if (!relay) co_return;
    if (recording) {
      const std::optional<std::string> focus = focus_;
      co_await relay->start_record(focus);
    } else {
      co_await relay->stop_record(std::move(name));
    }
  }

  // The setters save their stores and log the outcome themselves.
  void label(std::string serial, std::string label) override {
    if (app_.adb) app_.adb->set_label(serial, label);
  }
  void label_color(std::string serial, std::string color) override {
    if (app_.adb) app_.adb->set_label_color(serial, color);
  }
  void order(std::string serial, int order) override {
    if (app_.adb) app_.adb->set_order(serial, order);
  }
  void tags(std::string serial, std::vector<std::string> tags) override {
    if (app_.adb) app_.adb->set_tags(serial, tags);
  }
  void select(std::string serial, bool selected) override {
    if (app_.adb) app_.adb->set_selected(serial, selected);
  }
  // The marks change the sets the tracker copies at every listing; the
  // supervisor stops a marked phone's stream at its next pass.
  void set_played(std::string serial, bool played) override {
    if (app_.adb) app_.adb->set_played(serial, played);
  }
  void reset_played() override {
    if (app_.adb) app_.adb->reset_played();
  }
  void set_skipped(std::string serial, bool skipped) override {
    if (app_.adb) app_.adb->set_skipped(serial, skipped);
  }
  void reset_skipped() override {
    if (app_.adb) app_.adb->reset_skipped();
  }
  awaitable<void> autoclick_start(std::string serial, int x, int y, int interval_ms, int jitter_px,
                                  int count) override {
    if (!app_.autoclick) co_return;
    co_await app_.autoclick->start_autoclick(std::move(serial), x, y, interval_ms, jitter_px, count);
  }
  awaitable<void> autoclick_stop(std::string serial) override {
    if (app_.autoclick) app_.autoclick->stop_autoclick(serial);
    co_return;
  }

  awaitable<void> start_stream(std::string serial) override {
    devices::DeviceState* device = prepare_start(serial);
    if (!device) co_return;
    co_await close_window_before_stream(serial);
    std::shared_ptr<streaming::DeviceStream> stream;
    try {
      stream = co_await app_.streams->start_stream(serial);
    } catch (const std::exception& e) {
      if (is_cancellation(e)) throw;
      logging::logs().error(fmt::format("Errore avvio stream: {}", e.what()), serial);
    }
    device->streaming = stream && stream->alive();
    if (device->streaming) logging::logs().success("Stream attivo", serial);
  }

  awaitable<void> restart_stream(std::string serial) override {
    devices::DeviceState* device = prepare_start(serial);
    if (!device) co_return;
    co_await close_window_before_stream(serial);
    try {
      std::shared_ptr<streaming::DeviceStream> stream = co_await app_.streams->restart_stream(serial);
      device->streaming = stream && stream->alive();
      if (device->streaming) {
        logging::logs().success("Stream riavviato", serial);
      } else {
        warn_repeated("Riavvio stream fallito", serial);
      }
    } catch (const std::exception& e) {
      if (is_cancellation(e)) throw;
      device->streaming = false;
      logging::logs().error(fmt::format("Errore riavvio stream: {}", e.what()), serial);
    }
  }

  awaitable<void> stop_stream(std::string serial) override {
    if (!app_.streams) co_return;
    // Marked first, so that the supervisor cannot start it meanwhile.
    if (devices::DeviceState* device = find(serial)) device->video_stopped = true;
    try {
      co_await app_.streams->stop_stream(serial);
    } catch (const std::exception& e) {
      if (is_cancellation(e)) throw;
      warn_repeated(fmt::format("Errore stop stream: {}", e.what()), serial);
    }
    if (devices::DeviceState* device = find(serial)) {
      // Stopped until the operator starts it again: the supervisor leaves it.
      device->streaming = false;
      device->stream_failures = 0;
      device->next_stream_attempt = 0.0;
    }
  }

  // The window and the web stream exclude each other: two scrcpy servers
  // would compete on the phone. The web stream stops before the window
  // opens, and the supervisor leaves a phone with a window alone.
  awaitable<void> open_native_viewer(std::string serial) override {
    devices::DeviceState* device = find(serial);
    if (!device || !online(device) || !app_.native) co_return;
    if (!device->host.empty()) {
      // The viewer drives a local adb server only.
      logging::logs().warn("Finestra nativa non disponibile per i telefoni di un altro PC", serial);
      co_return;
    }
    if (app_.streams) {
      try {
        co_await app_.streams->stop_stream(serial);
      } catch (const std::exception& e) {
        if (is_cancellation(e)) throw;
      }
    }
    device->streaming = false;
    try {
      std::vector<std::string> server_args = co_await app_.adb->adb_server_args(serial);
      const int port = server_args.size() >= 2 ? std::stoi(server_args[1]) : devices::DEFAULT_ADB_PORT;
      const config::StreamSettings& stream = app_.settings.stream;
      streaming::NativeViewerOptions options{
          .max_size = stream.max_size,
          .max_fps = stream.max_fps,
          .bit_rate = stream.bit_rate,
          .video_encoder = stream.software_encoder ? streaming::SOFTWARE_VIDEO_ENCODER : ""};
      co_await app_.native->start(serial, app_.settings.adb_path, port, std::move(options));
      if (devices::DeviceState* opened = find(serial)) opened->native_window = true;
    } catch (const std::exception& e) {
      if (is_cancellation(e)) throw;
      logging::logs().error(fmt::format("Errore apertura finestra nativa: {}", e.what()), serial);
    }
  }
  awaitable<void> close_native_viewer(std::string serial) override {
    if (!app_.native) co_return;
    try {
      co_await app_.native->stop(serial);
    } catch (const std::exception& e) {
      if (is_cancellation(e)) throw;
      warn_repeated(fmt::format("Errore chiusura finestra nativa: {}", e.what()), serial);
    }
    if (devices::DeviceState* device = find(serial)) device->native_window = false;
  }

  awaitable<void> start_all_streams() override {
    if (!app_.adb || !app_.streams) co_return;
    // Phones that appear during the walk are left to the supervisor.
    std::vector<devices::DeviceState*> snapshot;
    for (auto& record : app_.adb->devices()) snapshot.push_back(&record);
    for (devices::DeviceState* device : snapshot) {
      if (!online(device)) continue;
      std::string serial = device->serial();
      // One phone that fails to start must not keep the others dark.
      bool started = false;
      try {
        co_await app_.streams->start_stream(serial);
        started = true;
      } catch (const std::exception& e) {
        if (is_cancellation(e)) throw;
        logging::logs().error(fmt::format("Errore avvio stream: {}", e.what()), serial);
      }
      device->streaming = started;
    }
  }

  awaitable<void> screen_on(std::string serial) override {
    if (app_.adb) co_await app_.adb->screen_on(std::move(serial));
  }
  awaitable<void> screen_off(std::string serial) override {
    if (app_.adb) co_await app_.adb->screen_off(std::move(serial));
  }

  awaitable<void> rotate(std::string serial) override {
    if (!app_.adb) co_return;
    devices::AdbManager& adb = *app_.adb;
    const std::string auto_rotation = co_await adb.shell(serial, "settings get system accelerometer_rotation");
    if (auto_rotation.find('1') != std::string::npos) {
      co_await adb.shell(serial, "settings put system accelerometer_rotation 0");
    }
    const std::string current = co_await adb.shell(serial, "settings get system user_rotation");
    std::int64_t orientation = 0;
    if (!current.empty()) {
      std::optional<std::int64_t> parsed = parse_int(current);
      // Auto-rotation may already be off by now; the rest is abandoned.
      if (!parsed) throw std::runtime_error(fmt::format("orientamento non valido: {}", current));
      orientation = *parsed;
    }
    const std::int64_t next = ((orientation + 1) % 4 + 4) % 4;
    const std::string command = fmt::format("settings put system user_rotation {}", next);
    co_await adb.shell(serial, command);
    // The new orientation takes effect in a new session.
    const devices::DeviceState* device = find(serial);
    if (device && device->streaming && app_.streams) {
      co_await app_.streams->stop_stream(serial);
      co_await core::sleep(ROTATE_RESTART_PAUSE);
      co_await app_.streams->start_stream(serial);
    }
  }

 private:
  devices::DeviceState* find(const std::string& serial) { return app_.adb ? app_.adb->get_device(serial) : nullptr; }

  // Input is queued on the phones' lanes and not waited for, so that the
  // reader goes on with the next message at once.
  input::InputScope scope() const { return input::InputScope{focus_, true, selection_}; }

  // A web stream must not start beside the phone's native window.
  awaitable<void> close_window_before_stream(const std::string& serial) {
    if (app_.native && app_.native->is_running(serial)) co_await app_.native->stop(serial);
    if (devices::DeviceState* device = find(serial)) device->native_window = false;
  }

  // The shared first steps of a stream start or restart: the online device
  // with its back-off cleared, or null when the command stops here.
  devices::DeviceState* prepare_start(const std::string& serial) {
    devices::DeviceState* device = find(serial);
    if (!device) return nullptr;
    if (!online(device)) {
      warn_repeated(
          fmt::format("Riavvio stream ignorato: device {}", devices::status_text(device->status)), serial);
      return nullptr;
    }
    if (!app_.streams) return nullptr;
    device->stream_failures = 0;
    device->next_stream_attempt = 0.0;
    device->video_stopped = false;  // the operator starts it again
    return device;
  }

  // A dashboard may send the same failing command as fast as it likes: its
  // warnings are counted instead of repeated (see RepeatedWarning).
  void warn_repeated(std::string message, const std::string& serial) {
    auto key = std::make_pair(message, serial);
    warnings_.try_emplace(std::move(key), std::move(message), serial).first->second.warn();
  }

  App& app_;
  std::map<std::pair<std::string, std::string>, RepeatedWarning> warnings_;
  // Absent until this dashboard sets one: the relay's focus then applies.
  std::optional<std::string> focus_;
  // Absent until this dashboard sends its selection: the service's then applies.
  std::optional<std::vector<std::string>> selection_;
};

// Unsubscribes the connection's log queue however the handler ends.
struct LogSubscription {
  std::shared_ptr<logging::LogManager::Queue> queue;
  ~LogSubscription() { logging::logs().unsubscribe(queue); }
};

}  // namespace

std::string log_message_text(const logging::LogEntry& entry) {
  nlohmann::ordered_json message = nlohmann::ordered_json::object();
  message["type"] = "log";
  message["data"] = entry.to_dict();
  return dump_text(message);
}

std::string devices_message_text(const App& app) { return dump_text(devices_message(app)); }

std::unique_ptr<WsCommandTarget> make_app_command_target(App& app) {
  return std::make_unique<AppCommandTarget>(app);
}

awaitable<void> run_control_channel(std::shared_ptr<WsConnection> conn, ControlChannelParts parts) {
  auto state_push = [&]() -> awaitable<void> {
    for (;;) {
      std::string text;
      try {
        text = parts.devices_text();
      } catch (const std::exception&) {
        break;
      }
      const bool sent = co_await conn->send_text(std::move(text));
      if (!sent) break;
      co_await core::sleep(parts.push_interval);
    }
  };
  auto log_push = [&]() -> awaitable<void> {
    for (;;) {
      std::optional<logging::LogEntry> entry = co_await parts.log_queue->pop();
      if (!entry) break;
      std::string text = log_message_text(*entry);
      const bool sent = co_await conn->send_text(std::move(text));
      if (!sent) break;
    }
  };
  auto other_push = [&]() -> awaitable<void> {
    if (!parts.push_queue) co_return;
    for (;;) {
      std::optional<std::string> text = co_await parts.push_queue->pop();
      if (!text) break;
      const bool sent = co_await conn->send_text(std::move(*text));
      if (!sent) break;
    }
  };
  auto commands = [&]() -> awaitable<void> {
    co_await read_ws_commands(*conn, *parts.target);
    // The peer is gone: closing makes the state push's next send fail, and
    // the closed queue wakes the log push now instead of at the next entry.
    parts.log_queue->close();
    if (parts.push_queue) parts.push_queue->close();
    co_await conn->close(WS_CLOSE_NORMAL, "");
  };
  std::vector<std::function<awaitable<void>()>> tasks = {state_push, log_push, other_push, commands};
  co_await core::gather(std::move(tasks));
}

void register_control_websocket(App& app) {
  app.router().add_websocket("/ws", [&app](HttpRequest&, std::shared_ptr<WsConnection> conn) -> awaitable<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    LogSubscription subscription{logging::logs().subscribe(executor)};
    std::unique_ptr<WsCommandTarget> target = make_app_command_target(app);
    ControlChannelParts parts;
    parts.devices_text = [&app] { return devices_message_text(app); };
    parts.log_queue = subscription.queue;
    parts.target = target.get();
    parts.push_queue = app.pushes.subscribe(executor);
    struct PushSubscription {
      App& app;
      std::shared_ptr<WsPushHub::Queue> queue;
      ~PushSubscription() { app.pushes.unsubscribe(queue); }
    } pushes{app, parts.push_queue};
    co_await run_control_channel(conn, std::move(parts));
  });
}

}  // namespace tessaro::web
