// The HTTP/1.1 and WebSocket server: accepts on one address, reads each
// request into an HttpRequest, hands it to the router and writes the answer;
// upgrade requests for WebSocket routes become WsConnections. Runs on one
// io_context; all members are called on that loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "web/router.hpp"

namespace tessaro::web {

struct HttpServerOptions {
  // Large enough for APK and file uploads of the bulk actions.
  std::size_t body_limit = 64u * 1024 * 1024;
  std::size_t header_limit = 64u * 1024;
  std::size_t ws_message_limit = 16u * 1024 * 1024;
};

class HttpServer {
 public:
  // The router is shared with every connection, so it lives as long as the
  // last of them.
  HttpServer(boost::asio::any_io_executor executor, std::shared_ptr<const Router> router,
             HttpServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens on host ("0.0.0.0", "::", an address or a name; empty
  // means all IPv4 interfaces) and port (0: any free port). Returns "" or
  // the error text.
  std::string listen(const std::string& host, std::uint16_t port);

  // The port actually bound (useful after listen on port 0).
  std::uint16_t local_port() const;

  // Accepts connections until stop(); each runs as its own coroutine.
  boost::asio::awaitable<void> serve();

  // Closes the listening socket and every open connection.
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tessaro::web
