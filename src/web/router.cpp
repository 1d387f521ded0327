// Route table, middleware chain and failure-to-answer translation; see
// router.hpp.
#include "web/router.hpp"

#include <stdexcept>

namespace tessaro::web {
namespace {

// Drops one leading slash and cuts at each further one, keeping empty parts: "/" gives one empty
// part and "/a/" gives "a" and an empty one, so "/a" and "/a/" are different paths. The parts are
// views into the caller's text, which must outlive them.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// The fixed text carries no detail of the exception that led here.
HttpResponse internal_error() { return error_response(500, "errore interno del server"); }

}  // namespace

// Turns "/files/{id}" into a literal and a param, and "{rest...}" into a tail named "rest". A bad
// pattern throws at registration, before the route is stored.
std::vector<Router::Segment> Router::parse_pattern(const std::string& pattern) {
  if (pattern.empty() || pattern.front() != '/') throw std::invalid_argument("route pattern must start with /: " + pattern);
  std::vector<Segment> segments;
  auto parts = split_path(pattern);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    if (part.size() >= 2 && part.front() == '{' && part.back() == '}') {
      std::string_view name = part.substr(1, part.size() - 2);
      if (name.size() > 3 && name.substr(name.size() - 3) == "...") {
        // match stops at a tail and takes the rest of the path, so segments behind it would not be
        // looked at.
        if (i + 1 != parts.size()) throw std::invalid_argument("a tail segment must come last: " + pattern);
        segments.push_back({Segment::tail, std::string(name.substr(0, name.size() - 3))});
      } else {
        segments.push_back({Segment::param, std::string(name)});
      }
    } else {
      segments.push_back({Segment::literal, std::string(part)});
    }
  }
  return segments;
}

// Compares a parsed pattern with a split path. The parts must be views into this same path string,
// because the tail case measures from a part to the end of path. The values are collected in found
// and moved to params on success, so a failed match leaves params as it was.
bool Router::match(const std::vector<Segment>& pattern, const std::vector<std::string_view>& parts,
                   const std::string& path, std::map<std::string, std::string>& params) {
  std::map<std::string, std::string> found;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const Segment& seg = pattern[i];
    if (seg.kind == Segment::tail) {
      // A tail needs a part of its own, though it may be empty: for "/files/{rest...}" the path
      // "/files" fails, while "/files/" matches with an empty rest.
      if (i >= parts.size()) return false;
      // The rest of the path as received, slashes included.
      const char* begin = parts[i].data();
      found[seg.text] = std::string(begin, path.data() + path.size());
      params = std::move(found);
      return true;
    }
    if (i >= parts.size()) return false;
    if (seg.kind == Segment::literal) {
      // Literals are compared with the path as received, still encoded and with letter case.
      if (parts[i] != seg.text) return false;
    } else {
      if (parts[i].empty()) return false;
      // Decoding after the split lets a value contain a slash: "a%2Fb" is one segment and yields
      // "a/b".
      found[seg.text] = percent_decode(parts[i]);
    }
  }
  // The pattern is used up here, so any parts left over mean the path is longer than the route.
  if (parts.size() != pattern.size()) return false;
  params = std::move(found);
  return true;
}

// Routes are tried in the order they were added, so a specific pattern must be registered before a
// general one that also matches its paths.
void Router::add(std::string method, const std::string& pattern, HttpHandler handler, BodyPolicy body) {
  routes_.push_back({std::move(method), parse_pattern(pattern), std::move(handler), {}, body});
}

BodyPolicy Router::body_policy(std::string_view method, std::string_view path) const {
  // match wants a std::string, and the parts must point into that same string, so both come from
  // this copy.
  const std::string path_text(path);
  const auto parts = split_path(path_text);
  const bool head = method == "HEAD";
  for (const auto& route : routes_) {
    std::map<std::string, std::string> params;
    // The choice of route must follow the same rules as route(), HEAD served by GET included, or
    // the body would be read under another route's policy.
    if (route.method != method && !(head && route.method == "GET")) continue;
    if (match(route.segments, parts, path_text, params)) return route.body;
  }
  return {};
}

// Runs the middleware on its own so that it can decide before the body is read. A response means
// the request ends with it; nullopt means go on with handle_admitted, which does not run the
// middleware a second time.
std::optional<HttpResponse> Router::admit(HttpRequest& req) const {
  try {
    return run_middleware(req);
  } catch (const HttpError& e) {
    return json_response(e.status(), e.body());
  } catch (...) {
    return internal_error();
  }
}

// WebSocket routes have their own list, which route() does not search: a plain request to such a
// path gets 404 unless an HTTP route matches it too.
void Router::add_websocket(const std::string& pattern, WsHandler handler) {
  ws_routes_.push_back({"GET", parse_pattern(pattern), {}, std::move(handler), {}});
}

void Router::use(Middleware middleware) { middleware_.push_back(std::move(middleware)); }

// Middleware runs in the order of use(), on the same request object. The first answer ends the
// chain and the later ones are not called.
std::optional<HttpResponse> Router::run_middleware(HttpRequest& req) const {
  for (const auto& mw : middleware_)
    if (auto early = mw(req)) return early;
  return std::nullopt;
}

boost::asio::awaitable<HttpResponse> Router::dispatch(HttpRequest& req) const {
  // Middleware comes before the route lookup, so it also sees requests for unknown paths, and
  // path_params is not yet filled when it runs.
  if (auto early = run_middleware(req)) co_return std::move(*early);
  co_return co_await route(req);
}

boost::asio::awaitable<HttpResponse> Router::route(HttpRequest& req) const {
  bool path_known = false;
  std::string allowed;
  // HEAD is answered by the GET route; the server leaves the body out.
  const bool head = req.method == "HEAD";
  const auto parts = split_path(req.path);
  for (const auto& route : routes_) {
    std::map<std::string, std::string> params;
    if (!match(route.segments, parts, req.path, params)) continue;
    if (route.method == req.method || (head && route.method == "GET")) {
      req.path_params = std::move(params);
      co_return co_await route.http(req);
    }
    // The path exists under another method, so the search goes on to collect the methods for
    // Allow. A DELETE to a path registered for GET and POST gets 405 with "GET, POST".
    path_known = true;
    if (allowed.find(route.method) == std::string::npos) allowed += (allowed.empty() ? "" : ", ") + route.method;
  }
  if (path_known) {
    auto res = error_response(405, "metodo non consentito");
    res.headers.emplace("Allow", allowed);
    co_return res;
  }
  co_return error_response(404, "non trovato");
}

// The shared exception barrier of handle and handle_admitted. The inner coroutines must be awaited
// inside the try: an exception thrown while they run surfaces at the co_await. self and req are
// references, so both must outlive the returned awaitable.
boost::asio::awaitable<HttpResponse> Router::guarded(const Router& self, HttpRequest& req, bool with_middleware) {
  try {
    if (with_middleware) co_return co_await self.dispatch(req);
    co_return co_await self.route(req);
  } catch (const HttpError& e) {
    co_return json_response(e.status(), e.body());
  } catch (...) {
    co_return internal_error();
  }
}

boost::asio::awaitable<HttpResponse> Router::handle(HttpRequest& req) const { return guarded(*this, req, true); }

// For requests that admit() has let through: the same lookup and error handling as handle, without
// the middleware.
boost::asio::awaitable<HttpResponse> Router::handle_admitted(HttpRequest& req) const {
  return guarded(*this, req, false);
}

// The decision has three outcomes: neither field set when no WebSocket route matches, a refusal
// from the middleware or an exception, or a handler to run. Middleware is asked only after a route
// has matched.
WsDecision Router::route_websocket(HttpRequest& req) const {
  WsDecision decision;
  try {
    std::map<std::string, std::string> params;
    const Route* found = nullptr;
    const auto parts = split_path(req.path);
    for (const auto& route : ws_routes_)
      if (match(route.segments, parts, req.path, params)) {
        found = &route;
        break;
      }
    if (!found) return decision;
    if (auto early = run_middleware(req)) {
      decision.refusal = std::move(*early);
      return decision;
    }
    req.path_params = std::move(params);
    // This points into ws_routes_, so the router must stay alive and that list unchanged while the
    // handler is in use.
    decision.handler = &found->ws;
  } catch (const HttpError& e) {
    decision.refusal = json_response(e.status(), e.body());
  } catch (...) {
    decision.refusal = internal_error();
  }
  return decision;
}

boost::asio::awaitable<void> Router::run_websocket(const WsHandler& handler, HttpRequest& req,
                                                   std::shared_ptr<WsConnection> conn) {
  bool failed = false;
  try {
    co_await handler(req, conn);
  } catch (...) {
    // The handler logs what it cares about; the peer learns it from the code.
    failed = true;
  }
  // C++ does not allow co_await inside a catch block, which is why the failure is kept in a flag
  // and the close happens here. A connection the handler has already closed is left alone.
  if (conn->is_open()) co_await conn->close(failed ? WS_CLOSE_INTERNAL_ERROR : WS_CLOSE_NORMAL, "");
}

}  // namespace tessaro::web
