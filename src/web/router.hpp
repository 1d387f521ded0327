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

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "web/http_types.hpp"
#include "web/ws_connection.hpp"

namespace tessaro::web {

using HttpHandler = std::function<boost::asio::awaitable<HttpResponse>(HttpRequest&)>;
using WsHandler = std::function<boost::asio::awaitable<void>(HttpRequest&, std::shared_ptr<WsConnection>)>;
// Returns an answer to end the request early, or nullopt to pass it on.
using Middleware = std::function<std::optional<HttpResponse>(HttpRequest&)>;

// How much body a route takes, and where it goes.
inline constexpr std::size_t DEFAULT_BODY_LIMIT = 64u * 1024 * 1024;
struct BodyPolicy {
  std::size_t max_bytes = DEFAULT_BODY_LIMIT;
  // The body is written to a temporary file (HttpRequest::body_file)
  // instead of memory, for uploads larger than memory should hold.
  bool to_file = false;
  // The 413 answer's text for a body beyond max_bytes.
  const char* too_large = "richiesta troppo grande";
};

// What the server does with a WebSocket upgrade request.
struct WsDecision {
  std::optional<HttpResponse> refusal;  // set: answer this and do not accept
  const WsHandler* handler = nullptr;   // set: accept, then run it
  // Neither set: no WebSocket route has this path; serve it as plain HTTP.
};

class Router {
 public:
  void add(std::string method, const std::string& pattern, HttpHandler handler, BodyPolicy body = {});
  void get(const std::string& pattern, HttpHandler handler) { add("GET", pattern, std::move(handler)); }
  void post(const std::string& pattern, HttpHandler handler, BodyPolicy body = {}) {
    add("POST", pattern, std::move(handler), body);
  }
  void put(const std::string& pattern, HttpHandler handler, BodyPolicy body = {}) {
    add("PUT", pattern, std::move(handler), body);
  }
  void del(const std::string& pattern, HttpHandler handler) { add("DELETE", pattern, std::move(handler)); }
  void add_websocket(const std::string& pattern, WsHandler handler);

  // Appends to the chain; middleware runs in the order added.
  void use(Middleware middleware);

  // The body policy of the route that would serve this method and path
  // (GET's for HEAD); the default when none matches.
  BodyPolicy body_policy(std::string_view method, std::string_view path) const;

  // The middleware alone, for a request whose body has not been read yet
  // (middleware decides from the request line and headers): the answer that
  // ends the request early, or nullopt. Never throws.
  std::optional<HttpResponse> admit(HttpRequest& req) const;

  // The route for a request that admit() has let through. Never throws,
  // like handle().
  boost::asio::awaitable<HttpResponse> handle_admitted(HttpRequest& req) const;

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
    BodyPolicy body;
  };

  static std::vector<Segment> parse_pattern(const std::string& pattern);
  // `parts` are the path's segments (views into `path`), split once per request.
  static bool match(const std::vector<Segment>& pattern, const std::vector<std::string_view>& parts,
                    const std::string& path, std::map<std::string, std::string>& params);
  std::optional<HttpResponse> run_middleware(HttpRequest& req) const;
  boost::asio::awaitable<HttpResponse> dispatch(HttpRequest& req) const;
  boost::asio::awaitable<HttpResponse> route(HttpRequest& req) const;
  // Routes the request (after the middleware when asked) and turns its
  // failures into answers.
  static boost::asio::awaitable<HttpResponse> guarded(const Router& self, HttpRequest& req, bool with_middleware);

  std::vector<Route> routes_;
  std::vector<Route> ws_routes_;
  std::vector<Middleware> middleware_;
};

}  // namespace tessaro::web
