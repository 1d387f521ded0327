// The message interface of one accepted WebSocket connection, for the
// channel handlers (control channel, live video). Nothing here knows Beast.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace tessaro::web {

struct WsMessage {
  bool binary = false;
  std::string data;
};

// Close codes used by the channels.
inline constexpr std::uint16_t WS_CLOSE_NORMAL = 1000;
inline constexpr std::uint16_t WS_CLOSE_GOING_AWAY = 1001;
inline constexpr std::uint16_t WS_CLOSE_POLICY_VIOLATION = 1008;
inline constexpr std::uint16_t WS_CLOSE_INTERNAL_ERROR = 1011;

// One connection. All members run on the service loop. Sends from several
// tasks are allowed: the connection keeps one write in flight and queues
// the others in order.
class WsConnection {
 public:
  virtual ~WsConnection() = default;

  // One text message. False when the connection is closed or the write
  // failed; the connection is then closed.
  virtual boost::asio::awaitable<bool> send_text(std::string text) = 0;

  // One binary message sent straight from the shared buffer, which the
  // caller may share with other connections: no copy of the payload.
  virtual boost::asio::awaitable<bool> send_binary(std::shared_ptr<const std::string> payload) = 0;

  // The next message; nullopt when the peer closed or the read failed.
  // Only one task of a connection may receive. Pings and the peer's close
  // are answered only while a receive is pending, so a channel that only
  // sends keeps one receive running to notice the peer leaving.
  virtual boost::asio::awaitable<std::optional<WsMessage>> receive() = 0;

  // Sends the close frame (once); failures are ignored.
  virtual boost::asio::awaitable<void> close(std::uint16_t code, std::string reason) = 0;

  virtual bool is_open() const = 0;
};

}  // namespace tessaro::web
