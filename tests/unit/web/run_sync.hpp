// Runs one coroutine to completion on a private loop, for tests that drive
// the router and the application without sockets.
#pragma once

#include <future>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "web/http_types.hpp"

namespace tessaro::web::testing {

template <typename T>
T run_sync(boost::asio::awaitable<T> work) {
  boost::asio::io_context loop;
  auto result = boost::asio::co_spawn(loop, std::move(work), boost::asio::use_future);
  loop.run();
  return result.get();
}

// A request as the server would build it, from loopback unless told.
inline HttpRequest make_request(std::string method, std::string path) {
  HttpRequest req;
  req.method = std::move(method);
  req.path = path;
  req.target = std::move(path);
  req.headers.emplace("Host", "127.0.0.1:8470");
  req.peer_address = "127.0.0.1";
  req.peer_is_loopback = true;
  return req;
}

inline nlohmann::json body_json(const HttpResponse& res) { return nlohmann::json::parse(res.body); }

}  // namespace tessaro::web::testing
