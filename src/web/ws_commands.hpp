// The dashboard's commands on the control WebSocket "/ws": reading one JSON
// command, checking and converting its fields, and handing it to the part of
// the service that acts on it. The acting part is an interface, so the
// parsing rules are tested with a fake and the service plugs in the real one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/asio.hpp"
#include "web/ws_connection.hpp"

namespace tessaro::web {

// Everything a "/ws" command can do. Positions and sizes stay as the
// dashboard sent them (JSON numbers, fractions included); whole numbers are
// already converted. Failures may be thrown: the command is then abandoned.
class WsCommandTarget {
 public:
  virtual ~WsCommandTarget() = default;

  // Input relay.
  virtual void focus(std::string serial) = 0;
  virtual void broadcast(bool enabled) = 0;
  // This dashboard's own selection, which scopes its input in place of the
  // service's; a target without selections ignores it.
  virtual void selection(std::vector<std::string> serials) { (void)serials; }
  virtual core::awaitable<void> touch(std::string touch_action, double x, double y, double w, double h,
                                      double pressure) = 0;
  virtual core::awaitable<void> scroll(double x, double y, double w, double h, double hscroll, double vscroll) = 0;
  virtual core::awaitable<void> tap(double x, double y, double w, double h) = 0;
  virtual core::awaitable<void> swipe(double x1, double y1, double x2, double y2, double duration, double w,
                                      double h) = 0;
  // `serial` absent: the relay's usual targets.
  virtual core::awaitable<void> keyevent(int keycode, int metastate, std::optional<std::string> serial) = 0;
  virtual core::awaitable<void> text(std::string text, std::optional<std::string> serial) = 0;
  virtual core::awaitable<void> macro_record(bool recording, std::string name) = 0;

  // The user's labelling and flags of a phone.
  virtual void label(std::string serial, std::string label) = 0;
  virtual void label_color(std::string serial, std::string color) = 0;
  virtual void order(std::string serial, int order) = 0;
  virtual void tags(std::string serial, std::vector<std::string> tags) = 0;
  virtual void select(std::string serial, bool selected) = 0;
  virtual void set_played(std::string serial, bool played) = 0;
  virtual void reset_played() = 0;
  virtual void set_skipped(std::string serial, bool skipped) = 0;
  virtual void reset_skipped() = 0;
  virtual core::awaitable<void> autoclick_start(std::string serial, int x, int y, int interval_ms, int jitter_px,
                                                int count) = 0;
  virtual core::awaitable<void> autoclick_stop(std::string serial) = 0;

  // Streams, the native window and the screen.
  virtual core::awaitable<void> start_stream(std::string serial) = 0;
  virtual core::awaitable<void> restart_stream(std::string serial) = 0;
  virtual core::awaitable<void> stop_stream(std::string serial) = 0;
  virtual core::awaitable<void> open_native_viewer(std::string serial) = 0;
  virtual core::awaitable<void> close_native_viewer(std::string serial) = 0;
  virtual core::awaitable<void> start_all_streams() = 0;
  virtual core::awaitable<void> screen_on(std::string serial) = 0;
  virtual core::awaitable<void> screen_off(std::string serial) = 0;
  virtual core::awaitable<void> rotate(std::string serial) = 0;
};

// What became of one command.
enum class WsCommandOutcome {
  done,     // handed to the target, which finished
  ignored,  // not an object, or no recognised action
  refused,  // a field of the wrong type: nothing reached the target
  failed,   // the target threw: the rest of the command was abandoned
};

// A whole number from a JSON value: a number loses its fraction toward
// zero, text must hold a whole decimal number; anything else, or a value
// outside int, is absent.
std::optional<int> whole_number(const nlohmann::json& value);

// Runs one command. Never throws, except the caller's own cancellation.
core::awaitable<WsCommandOutcome> handle_ws_command(const nlohmann::json& command, WsCommandTarget& target);

// Parses one text message and runs it; text that is not JSON is ignored.
core::awaitable<WsCommandOutcome> handle_ws_text(const std::string& text, WsCommandTarget& target);

// Stream, window, screen and auto-click commands, which wait for a phone or
// for adb: the reader hands them to the connection's background worker.
bool runs_in_background(const nlohmann::json& command);

// How many background commands may wait per connection; more are dropped.
inline constexpr std::size_t BACKGROUND_COMMANDS_CAPACITY = 64;

// The command reader of one connection. Commands that wait for a phone
// (runs_in_background) run one after another, in arrival order, on the
// connection's worker; every other command runs before the next message is
// read. Input only queues on the phones' lanes, so the reader never waits
// for a slow phone, and one connection's input to a phone keeps its order.
// Ends when the peer leaves or a receive fails and the worker has run what
// it held; binary messages are ignored.
core::awaitable<void> read_ws_commands(WsConnection& conn, WsCommandTarget& target);

}  // namespace tessaro::web
