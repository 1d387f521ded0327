// The dashboard's control WebSocket "/ws": the device list pushed every
// second, every new log entry, and the dashboard's commands, run one at a
// time per connection, acting on the input relay, the AdbManager and the
// StreamManager.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/asio.hpp"
#include "logging/log_manager.hpp"
#include "web/ws_commands.hpp"
#include "web/ws_connection.hpp"
#include "web/ws_pushes.hpp"

namespace tessaro::web {

class App;

inline constexpr std::chrono::milliseconds DEVICES_PUSH_INTERVAL{1000};

// What one control connection pushes and where its commands go.
struct ControlChannelParts {
  // The "devices" message as text; a throw ends the state push.
  std::function<std::string()> devices_text;
  // The connection's log subscription; the caller unsubscribes it.
  std::shared_ptr<logging::LogManager::Queue> log_queue;
  WsCommandTarget* target = nullptr;
  // The connection's queue of other pushes (bulk progress), or null.
  std::shared_ptr<WsPushHub::Queue> push_queue;
  std::chrono::steady_clock::duration push_interval = DEVICES_PUSH_INTERVAL;
};

// Runs the state push, the log push and the command reader side by side
// until all three have ended. When the peer leaves, the reader closes the
// connection and the log queue, so both pushes end at their next turn.
core::awaitable<void> run_control_channel(std::shared_ptr<WsConnection> conn, ControlChannelParts parts);

// {"type": "log", "data": entry} as text; invalid UTF-8 from phone output
// becomes U+FFFD.
std::string log_message_text(const logging::LogEntry& entry);

// The "devices" message of the application as text.
std::string devices_message_text(const App& app);

// The commands acting on the application's managers.
std::unique_ptr<WsCommandTarget> make_app_command_target(App& app);

// Registers "/ws"; the access checks run in front of its handshake.
void register_control_websocket(App& app);

}  // namespace tessaro::web
