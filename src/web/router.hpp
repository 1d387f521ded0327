// Routes requests by method and path pattern to their handlers, runs the
// middleware chain in front of every request and WebSocket handshake, and
// is the one place where a handler's failure becomes an HTTP answer.
//
// Patterns are absolute paths whose segments are literals, "{name}" (one
// segment, percent-decoded into path_params) or, as the last segment,
// "{name...}" (the rest of the path, as received, for file handlers).
// The first registered route that matches wins. Register every route before
// serving starts: handlers run from the table while requests are in flight.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "web/http_types.hpp"
#include "web/ws_connection.hpp"

namespace tessaro::web {

using HttpHandler = std::function<boost::asio::awaitable<HttpResponse>(HttpRequest&)>;
using WsHandler = std::function<boost::asio::awaitable<void>(HttpRequest&, std::shared_ptr<WsConnection>)>;
// Returns an answer to end the request early, or nullopt to pass it on.
using Middleware = std::function<std::optional<HttpResponse>(HttpRequest&)>;

// What the server does with a WebSocket upgrade request.
struct WsDecision {
  std::optional<HttpResponse> refusal;  // set: answer this and do not accept
  const WsHandler* handler = nullptr;   // set: accept, then run it
  // Neither set: no WebSocket route has this path; serve it as plain HTTP.
};

class Router {
 public:
  void add(std::string method, const std::string& pattern, HttpHandler handler);
  void get(const std::string& pattern, HttpHandler handler) { add("GET", pattern, std::move(handler)); }
  void post(const std::string& pattern, HttpHandler handler) { add("POST", pattern, std::move(handler)); }
  void put(const std::string& pattern, HttpHandler handler) { add("PUT", pattern, std::move(handler)); }
  void del(const std::string& pattern, HttpHandler handler) { add("DELETE", pattern, std::move(handler)); }
  void add_websocket(const std::string& pattern, WsHandler handler);

  // Appends to the chain; middleware runs in the order added.
  void use(Middleware middleware);

  // Middleware, then the route. Never throws: HttpError becomes its own
  // answer, any other failure a 500, an unknown path 404, a known path with
  // another method 405. HEAD is served by the GET route.
  boost::asio::awaitable<HttpResponse> handle(HttpRequest& req) const;

  // For an upgrade request: middleware, then the WebSocket route lookup
  // (filling path_params). The handler pointer stays valid while the
  // router lives.
  WsDecision route_websocket(HttpRequest& req) const;

  // Runs an accepted connection's handler, then closes the connection if
  // the handler left it open: normally, or with 1011 when a failure escaped.
  static boost::asio::awaitable<void> run_websocket(const WsHandler& handler, HttpRequest& req,
                                                    std::shared_ptr<WsConnection> conn);

 private:
  struct Segment {
    enum Kind { literal, param, tail } kind;
    std::string text;  // the literal, or the parameter's name
  };
  struct Route {
    std::string method;
    std::vector<Segment> segments;
    HttpHandler http;
    WsHandler ws;
  };

  static std::vector<Segment> parse_pattern(const std::string& pattern);
  // `parts` are the path's segments (views into `path`), split once per request.
  static bool match(const std::vector<Segment>& pattern, const std::vector<std::string_view>& parts,
                    const std::string& path, std::map<std::string, std::string>& params);
  std::optional<HttpResponse> run_middleware(HttpRequest& req) const;
  boost::asio::awaitable<HttpResponse> dispatch(HttpRequest& req) const;

  std::vector<Route> routes_;
  std::vector<Route> ws_routes_;
  std::vector<Middleware> middleware_;
};

}  // namespace tessaro::web
