// The Beast side of the server: accept loop, one coroutine per connection,
// HTTP/1.1 keep-alive, translation between Beast messages and the plain
// request/response types, and the WebSocket upgrade. Beast's HTTP templates
// are instantiated only here.
#include "web/http_server.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <fmt/format.h>

#include "web/access.hpp"
#include "web/beast_ws.hpp"

namespace tessaro::web {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
// A connection that sends nothing for this long is closed; generous for
// uploads over a slow network.
constexpr auto REQUEST_READ_LIMIT = std::chrono::minutes(5);

using BeastRequest = http::request<http::string_body>;
using BeastResponse = http::response<http::string_body>;

void split_target(const std::string& target, HttpRequest& req) {
  req.target = target;
  auto question = target.find('?');
  req.path = target.substr(0, question);
  if (req.path.empty()) req.path = "/";
  if (question != std::string::npos) req.query = parse_query(std::string_view(target).substr(question + 1));
}

// Moves the body over: uploads can be large.
HttpRequest to_plain(BeastRequest& breq, const tcp::socket& socket) {
  HttpRequest req;
  req.method = std::string(breq.method_string());
  split_target(std::string(breq.target()), req);
  for (const auto& field : breq) req.headers.emplace(std::string(field.name_string()), std::string(field.value()));
  req.body = std::move(breq.body());
  boost::system::error_code ec;
  auto peer = socket.remote_endpoint(ec);
  if (!ec) {
    req.peer_address = peer.address().to_string();
    req.peer_is_loopback = is_loopback_address(req.peer_address);
  }
  return req;
}

// A line break in a header value (a file name, say) would let its text
// start headers of its own.
std::string header_safe(std::string text) {
  for (auto& c : text)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  return text;
}

BeastResponse to_beast(HttpResponse&& res, unsigned version, bool keep_alive, bool head) {
  BeastResponse bres{static_cast<http::status>(res.status), version};
  if (!res.content_type.empty()) bres.set(http::field::content_type, header_safe(res.content_type));
  for (auto& [name, value] : res.headers) bres.insert(header_safe(name), header_safe(value));
  bres.keep_alive(keep_alive);
  std::size_t length = res.body.size();
  if (!head) bres.body() = std::move(res.body);
  bres.prepare_payload();
  if (head) bres.content_length(length);
  return bres;
}

}  // namespace

struct HttpServer::Impl {
  Impl(asio::any_io_executor ex, std::shared_ptr<const Router> r, HttpServerOptions o)
      : executor(std::move(ex)), acceptor(executor), router(std::move(r)), options(o) {}

  // `keep` holds this object for as long as the connection runs.
  asio::awaitable<void> session(std::shared_ptr<Impl> keep, tcp::socket socket);
  asio::awaitable<bool> write(beast::tcp_stream& stream, HttpResponse res, const BeastRequest& breq);
  asio::awaitable<void> refuse_too_large(beast::tcp_stream& stream, BeastRequest& partial);

  asio::any_io_executor executor;
  tcp::acceptor acceptor;
  std::shared_ptr<const Router> router;
  HttpServerOptions options;
  bool stopped = false;
  // How to end each open connection at stop(), by connection id.
  std::unordered_map<std::uint64_t, std::function<void()>> closers;
  std::uint64_t next_id = 0;
};

HttpServer::HttpServer(asio::any_io_executor executor, std::shared_ptr<const Router> router, HttpServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(router), options)) {}

HttpServer::~HttpServer() { stop(); }

std::string HttpServer::listen(const std::string& host, std::uint16_t port) {
  std::string bind_host = host.empty() ? "0.0.0.0" : host;
  boost::system::error_code ec;
  tcp::resolver resolver(impl_->executor);
  auto endpoints = resolver.resolve(bind_host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) return fmt::format("indirizzo {} non risolvibile: {}", bind_host, ec.message());
  // IPv4 first: a name like "localhost" must answer on 127.0.0.1, which is
  // where the dashboard URL and the readiness probe point.
  std::vector<tcp::endpoint> candidates;
  for (const auto& entry : endpoints)
    if (entry.endpoint().address().is_v4()) candidates.push_back(entry.endpoint());
  for (const auto& entry : endpoints)
    if (!entry.endpoint().address().is_v4()) candidates.push_back(entry.endpoint());
  std::string last_error = "nessun indirizzo";
  for (const auto& endpoint : candidates) {
    auto& acc = impl_->acceptor;
    acc.close(ec);
    acc.open(endpoint.protocol(), ec);
    if (ec) { last_error = ec.message(); continue; }
    acc.set_option(asio::socket_base::reuse_address(true), ec);
    acc.bind(endpoint, ec);
    if (ec) { last_error = ec.message(); continue; }
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) { last_error = ec.message(); continue; }
    return "";
  }
  impl_->acceptor.close(ec);
  return fmt::format("impossibile ascoltare su {}:{}: {}", bind_host, port, last_error);
}

std::uint16_t HttpServer::local_port() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

asio::awaitable<void> HttpServer::serve() {
  auto self = impl_;
  while (!self->stopped && self->acceptor.is_open()) {
    auto [ec, socket] = co_await self->acceptor.async_accept(tuple_awaitable);
    if (ec) {
      if (self->stopped || !self->acceptor.is_open()) break;
      // Out of descriptors and the like: give the system a moment instead
      // of spinning on the same error.
      asio::steady_timer pause(self->executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(tuple_awaitable);
      continue;
    }
    asio::co_spawn(self->executor, self->session(self, std::move(socket)), asio::detached);
  }
}

void HttpServer::stop() {
  impl_->stopped = true;
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
  auto closers = std::move(impl_->closers);
  impl_->closers.clear();
  for (auto& [id, close] : closers) close();
}

asio::awaitable<bool> HttpServer::Impl::write(beast::tcp_stream& stream, HttpResponse res, const BeastRequest& breq) {
  bool keep_alive = breq.keep_alive() && !stopped;
  auto bres = to_beast(std::move(res), breq.version(), keep_alive, breq.method() == http::verb::head);
  stream.expires_after(REQUEST_READ_LIMIT);
  auto [ec, n] = co_await http::async_write(stream, bres, tuple_awaitable);
  (void)n;
  co_return !ec && keep_alive;
}

asio::awaitable<void> HttpServer::Impl::refuse_too_large(beast::tcp_stream& stream, BeastRequest& partial) {
  partial.keep_alive(false);
  co_await write(stream, error_response(413, "richiesta troppo grande"), partial);
}

asio::awaitable<void> HttpServer::Impl::session(std::shared_ptr<Impl> keep, tcp::socket socket) {
  (void)keep;
  if (stopped) co_return;
  const std::uint64_t id = next_id++;
  beast::tcp_stream stream(std::move(socket));
  closers[id] = [&stream] {
    beast::error_code ec;
    stream.socket().close(ec);
  };
  struct Forget {
    Impl& impl;
    std::uint64_t id;
    ~Forget() { impl.closers.erase(id); }
  } forget{*this, id};

  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(options.body_limit);
    parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
    stream.expires_after(REQUEST_READ_LIMIT);
    auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, tuple_awaitable);
    (void)hn;
    // A declared length beyond the limit fails already here.
    if (hec == http::error::body_limit) {
      co_await refuse_too_large(stream, parser.get());
      break;
    }
    if (hec) break;  // peer gone, malformed request or timeout: nothing to answer
    if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [cec, cn] = co_await asio::async_write(stream, asio::buffer(go_on), tuple_awaitable);
      (void)cn;
      if (cec) break;
    }
    auto [bec, bn] = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
    (void)bn;
    if (bec == http::error::body_limit) {
      co_await refuse_too_large(stream, parser.get());
      break;
    }
    if (bec) break;

    BeastRequest breq = parser.release();
    HttpRequest req = to_plain(breq, stream.socket());

    if (beast::websocket::is_upgrade(breq)) {
      req.is_websocket_upgrade = true;
      WsDecision decision = router->route_websocket(req);
      if (decision.refusal) {
        breq.keep_alive(false);
        co_await write(stream, std::move(*decision.refusal), breq);
        break;
      }
      if (decision.handler) {
        auto accepted = co_await detail::accept_websocket(std::move(stream), breq, options.ws_message_limit);
        if (!accepted.connection) co_return;
        if (stopped) {
          accepted.abort();
          co_return;
        }
        closers[id] = accepted.abort;
        co_await Router::run_websocket(*decision.handler, req, accepted.connection);
        co_return;
      }
      req.is_websocket_upgrade = false;
    }

    HttpResponse res = co_await router->handle(req);
    const bool written = co_await write(stream, std::move(res), breq);
    if (!written) break;
  }
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace tessaro::web
