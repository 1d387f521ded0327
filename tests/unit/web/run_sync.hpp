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

// A request as the server would build it from the target, from loopback.
inline HttpRequest make_request(std::string method, std::string target) {
  HttpRequest req;
  req.method = std::move(method);
  auto question = target.find('?');
  req.path = target.substr(0, question);
  if (question != std::string::npos) req.query = parse_query(std::string_view(target).substr(question + 1));
  req.target = std::move(target);
  req.headers.emplace("Host", "127.0.0.1:8470");
  req.peer_address = "127.0.0.1";
  req.peer_is_loopback = true;
  return req;
}

inline nlohmann::json body_json(const HttpResponse& res) { return nlohmann::json::parse(res.body); }

}  // namespace tessaro::web::testing
