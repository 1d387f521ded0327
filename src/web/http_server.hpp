// The HTTP/1.1 and WebSocket server: accepts on one address, reads each
// request's header into an HttpRequest, lets the router's middleware decide
// on it before any body is read, reads the body within the route's limit,
// hands the request to the router and writes the answer; upgrade requests
// for WebSocket routes become WsConnections. Runs on one io_context; all
// members are called on that loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "web/router.hpp"

namespace tessaro::web {

struct HttpServerOptions {
  // Body limits are per route (Router's BodyPolicy).
  std::size_t header_limit = 64u * 1024;
  std::size_t ws_message_limit = 16u * 1024 * 1024;
  // Open connections, WebSockets included, in three rooms that never take
  // from each other: loopback (the PC's own dashboard with one socket per
  // tile, tools), colleagues (network peers whose request on the connection
  // passed the access checks) and strangers (network connections with no
  // such request yet). In the first two a peer at its cap, or a new
  // connection over the total, first closes the oldest idle keep-alive
  // connection (its own, for the per-peer cap); only when none is idle is
  // the new one refused. A stranger at its cap is refused; over the total,
  // a new one closes the oldest connection of the peer with the most, busy
  // or not. So a flood from a few addresses keeps neither the PC nor a
  // colleague out, and a newcomer always gets in.
  struct Room {
    std::size_t total;
    std::size_t per_peer;
  };
  Room loopback_room{576, 576};
  Room colleague_room{384, 256};
  Room stranger_room{64, 12};
  // False: loopback peers count as network peers (tests of the network
  // rooms on one machine). The access checks still see them as loopback.
  bool loopback_has_own_room = true;
  // A keep-alive connection waiting for its next request this long is
  // closed; a request header must be complete this long after its first byte.
  std::chrono::milliseconds idle_limit = std::chrono::seconds(30);
  std::chrono::milliseconds header_time_limit = std::chrono::seconds(10);
  // A body may pause this long between two reads, however long it takes
  // in all (a large upload over a slow network).
  std::chrono::milliseconds body_idle_limit = std::chrono::seconds(60);
  // Where bodies that a route takes as a file are written, each under a
  // new random name; empty: this run's private temporary folder.
  std::filesystem::path upload_dir;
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

  // Connections open now (tests and figures).
  std::size_t connection_count() const;
  // Of them, the strangers' (tests).
  std::size_t stranger_count() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tessaro::web
