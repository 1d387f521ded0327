// A blocking WebSocket client for the tests: connect to the service's "/ws",
// send text, read the next text message with a time limit.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace tessaro::testing {

class WsClient {
 public:
  // Connects to ws://127.0.0.1:port{path}; connected() says whether it worked.
  WsClient(int port, const std::string& path);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  bool connected() const;
  // TCP_NODELAY on the client's socket: on by default, as browsers have it.
  // Off, each small message written behind an unacknowledged one waits for
  // the service's delayed ACK.
  void set_no_delay(bool on);
  const std::string& error() const;
  bool send(const std::string& text);
  // The next message, or nullopt after `limit` or when the connection ended.
  std::optional<std::string> receive(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaro::testing
