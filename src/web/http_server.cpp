// The Beast side of the server: accept loop with the connection caps, one
// coroutine per connection, HTTP/1.1 keep-alive, the header-first access
// decision, per-route bodies (in memory or streamed to a file), translation
// between Beast messages and the plain request/response types, and the
// WebSocket upgrade. Beast's HTTP templates are instantiated only here.
#include "web/http_server.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string_view>
#include <utility>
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

#include "platform/descriptors.hpp"
#include "platform/paths.hpp"
#include "platform/run_temp_dir.hpp"
#include "web/access.hpp"
#include "web/beast_ws.hpp"

namespace tessaro::web {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
// Writing an answer.
constexpr auto TRANSFER_LIMIT = std::chrono::minutes(5);
// Room a body taken as a file must leave on its disk: the part taken out of
// it is written while the body's own blocks are given back, a chunk behind.
constexpr std::uintmax_t UPLOAD_SPARE_BYTES = 4u * 1024 * 1024;
constexpr const char* DISK_FULL = "spazio su disco insufficiente per ricevere il file";
// A refused request whose body was never asked for: what the client sends
// anyway is read and dropped for a moment before the close, so that the
// close does not reset the connection before the client has read the answer.
constexpr auto DRAIN_LIMIT = std::chrono::seconds(2);
constexpr std::size_t DRAIN_BYTES = 1024 * 1024;
// A refusal not read by then ends the connection: a client that pipelines
// requests and never reads the answers must not keep its place.
constexpr auto REFUSAL_WRITE_LIMIT = std::chrono::seconds(3);

using HeaderParser = http::request_parser<http::empty_body>;
using HeaderMessage = http::request<http::empty_body>;
using BeastRequest = http::request<http::string_body>;
using BeastResponse = http::response<http::string_body>;

// What the answer needs to know of its request.
struct ReplyTo {
  unsigned version = 11;
  bool keep_alive = false;
  bool head = false;
};

// The textual peer address; an IPv4 client of a dual-stack socket shows as
// its IPv4 address, so that it counts as the same peer either way.
std::string peer_text(const tcp::endpoint& peer) {
  auto address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  return address.to_string();
}

void split_target(const std::string& target, HttpRequest& req) {
  req.target = target;
  auto question = target.find('?');
  req.path = target.substr(0, question);
  if (req.path.empty()) req.path = "/";
  if (question != std::string::npos) req.query = parse_query(std::string_view(target).substr(question + 1));
}

// The request as far as its header goes; the body comes later, if at all.
HttpRequest from_header(const HeaderMessage& head, const std::string& peer, bool loopback) {
  HttpRequest req;
  req.method = std::string(head.method_string());
  split_target(std::string(head.target()), req);
  for (const auto& field : head) req.headers.emplace(std::string(field.name_string()), std::string(field.value()));
  req.peer_address = peer;
  req.peer_is_loopback = loopback;
  return req;
}

// A line break in a header value (a file name, say) would let its text
// start headers of its own.
std::string header_safe(std::string text) {
  for (auto& c : text)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  return text;
}

// On every answer: no other site may frame the dashboard (a framed page
// trusted from loopback is one click from "Riavvia"), no browser guesses a
// type, and no address leaves in a Referer.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> SAFE_ANSWER_HEADERS = {{
    {"Content-Security-Policy", "frame-ancestors 'none'"},
    {"X-Frame-Options", "DENY"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
}};

BeastResponse to_beast(HttpResponse&& res, const ReplyTo& to) {
  BeastResponse bres{static_cast<http::status>(res.status), to.version};
  if (!res.content_type.empty()) bres.set(http::field::content_type, header_safe(res.content_type));
  for (auto& [name, value] : res.headers) bres.insert(header_safe(name), header_safe(value));
  for (const auto& [field, value] : SAFE_ANSWER_HEADERS)
    if (bres.find(field) == bres.end()) bres.set(field, value);
  bres.keep_alive(to.keep_alive);
  std::size_t length = res.body.size();
  if (!to.head) bres.body() = std::move(res.body);
  bres.prepare_payload();
  if (to.head) bres.content_length(length);
  return bres;
}

// Removes a streamed body's file when the request is done with it.
struct RemoveFile {
  std::filesystem::path path;
  ~RemoveFile() { remove_now(); }
  void remove_now() {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove(path, ec);
    path.clear();
  }
};

}  // namespace

struct HttpServer::Impl {
  Impl(asio::any_io_executor ex, std::shared_ptr<const Router> r, HttpServerOptions o)
      : executor(std::move(ex)), acceptor(executor), router(std::move(r)), options(std::move(o)) {}

  enum RoomKind { loopback_room, colleague_room, stranger_room };
  struct Connection {
    std::string peer;
    RoomKind room = stranger_room;
    bool idle = true;  // waiting for a request to begin: may be closed to make room
    bool websocket = false;
    std::function<void()> close;  // set once the session runs
  };
  struct RoomUse {
    std::size_t open = 0;
    std::unordered_map<std::string, std::size_t> per_peer;
  };

  // `keep` holds this object for as long as the connection runs.
  asio::awaitable<void> session(std::shared_ptr<Impl> keep, tcp::socket socket, std::uint64_t id, bool loopback);
  asio::awaitable<bool> write(beast::tcp_stream& stream, HttpResponse res, const ReplyTo& to,
                              std::chrono::steady_clock::duration limit = TRANSFER_LIMIT);
  asio::awaitable<void> drain(beast::tcp_stream& stream);
  // Refuses a request (its body, if any, unread) with "Connection: close"
  // and ends the connection; an answer not read within a few seconds is
  // dropped with it.
  asio::awaitable<void> refuse_unread(beast::tcp_stream& stream, HttpResponse res, ReplyTo to);
  // A new file for a body, created exclusively under a random name; empty
  // with `ec` set when it cannot be made.
  std::filesystem::path new_upload_file(std::error_code& ec);
  // Whether a body of `length` bytes fits where uploads go (true when the
  // free space is unknown).
  bool fits_on_disk(std::uintmax_t length) const;
  // Reads the rest of a body, each read within the body idle limit.
  template <class Parser>
  asio::awaitable<beast::error_code> read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser);

  const HttpServerOptions::Room& budget(RoomKind room) const {
    return room == loopback_room ? options.loopback_room
                                 : room == colleague_room ? options.colleague_room : options.stranger_room;
  }
  bool make_room(const std::string& peer, RoomKind room);
  // Closes one connection of the room (of `peer` when given) to make room:
  // the oldest idle one, or for strangers the oldest at all.
  bool close_one(RoomKind room, const std::string* peer);
  // The peer with the most connections in the room.
  const std::string* busiest_peer(RoomKind room) const;
  void close_connection(std::uint64_t id);
  void enter(Connection& connection, RoomKind room);
  void leave(Connection& connection);
  // A stranger whose request passed the access checks becomes a colleague
  // when the colleagues' room has a place for it.
  void admitted(std::uint64_t id);
  void forget(std::uint64_t id);
  void set_idle(std::uint64_t id, bool idle) {
    if (auto it = connections.find(id); it != connections.end()) it->second.idle = idle;
  }

  asio::any_io_executor executor;
  tcp::acceptor acceptor;
  std::shared_ptr<const Router> router;
  HttpServerOptions options;
  bool stopped = false;
  // Open connections by id; ids grow, so the map runs oldest first.
  std::map<std::uint64_t, Connection> connections;
  std::array<RoomUse, 3> rooms;
  std::uint64_t next_id = 0;
};

HttpServer::HttpServer(asio::any_io_executor executor, std::shared_ptr<const Router> router, HttpServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(router), std::move(options))) {}

HttpServer::~HttpServer() { stop(); }

std::string HttpServer::listen(const std::string& host, std::uint16_t port) {
  std::string bind_host = host.empty() ? "0.0.0.0" : host;
  // "[::1]" as written in a URL.
  if (bind_host.size() >= 2 && bind_host.front() == '[' && bind_host.back() == ']')
    bind_host = bind_host.substr(1, bind_host.size() - 2);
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
    // A browser or other child started later must not inherit the port.
    platform::set_close_on_exec(static_cast<std::uintptr_t>(acc.native_handle()));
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

std::size_t HttpServer::connection_count() const { return impl_->connections.size(); }

std::size_t HttpServer::stranger_count() const { return impl_->rooms[Impl::stranger_room].open; }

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
    platform::set_close_on_exec(static_cast<std::uintptr_t>(socket.native_handle()));
    boost::system::error_code pec;
    auto peer = socket.remote_endpoint(pec);
    if (pec) {
      socket.close(pec);
      continue;
    }
    std::string address = peer_text(peer);
    const bool loopback = is_loopback_address(address);
    const auto room = loopback && self->options.loopback_has_own_room ? Impl::loopback_room : Impl::stranger_room;
    if (!self->make_room(address, room)) {
      // Every connection of this peer (or of all) is busy: no room, no answer.
      socket.close(pec);
      continue;
    }
    const std::uint64_t id = self->next_id++;
    auto& connection = self->connections[id];
    connection.peer = address;
    self->enter(connection, room);
    asio::co_spawn(self->executor, self->session(self, std::move(socket), id, loopback), asio::detached);
  }
}

void HttpServer::stop() {
  impl_->stopped = true;
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
  auto connections = std::move(impl_->connections);
  impl_->connections.clear();
  impl_->rooms = {};
  for (auto& [id, connection] : connections)
    if (connection.close) connection.close();
}

bool HttpServer::Impl::make_room(const std::string& peer, RoomKind room) {
  const auto& cap = budget(room);
  const RoomUse& use = rooms[room];
  auto it = use.per_peer.find(peer);
  // A stranger at its cap is simply refused: its own connections are what
  // fills it, and making room would only feed a reconnecting flood.
  if (it != use.per_peer.end() && it->second >= cap.per_peer && (room == stranger_room || !close_one(room, &peer)))
    return false;
  // Over the total, strangers make room from the busiest peer: a newcomer
  // with few connections always gets in.
  if (use.open >= cap.total && !close_one(room, room == stranger_room ? busiest_peer(room) : nullptr)) return false;
  return true;
}

const std::string* HttpServer::Impl::busiest_peer(RoomKind room) const {
  const std::string* busiest = nullptr;
  std::size_t most = 0;
  for (const auto& [peer, count] : rooms[room].per_peer)
    if (count > most) {
      most = count;
      busiest = &peer;
    }
  return busiest;
}

bool HttpServer::Impl::close_one(RoomKind room, const std::string* peer) {
  for (auto& [id, connection] : connections) {
    if (connection.room != room || (peer && connection.peer != *peer)) continue;
    if (room != stranger_room && (!connection.idle || connection.websocket)) continue;
    close_connection(id);
    return true;
  }
  return false;
}

void HttpServer::Impl::close_connection(std::uint64_t id) {
  auto it = connections.find(id);
  if (it == connections.end()) return;
  auto close = std::move(it->second.close);
  forget(id);
  // A session not started yet finds its entry gone and ends at once.
  if (close) close();
}

void HttpServer::Impl::enter(Connection& connection, RoomKind room) {
  connection.room = room;
  ++rooms[room].open;
  ++rooms[room].per_peer[connection.peer];
}

void HttpServer::Impl::leave(Connection& connection) {
  RoomUse& use = rooms[connection.room];
  --use.open;
  if (auto peer = use.per_peer.find(connection.peer); peer != use.per_peer.end() && --peer->second == 0)
    use.per_peer.erase(peer);
}

void HttpServer::Impl::admitted(std::uint64_t id) {
  auto it = connections.find(id);
  if (it == connections.end() || it->second.room != stranger_room) return;
  // Making room may close other connections, never this busy one.
  const std::string peer = it->second.peer;
  if (!make_room(peer, colleague_room)) return;
  it = connections.find(id);
  if (it == connections.end()) return;
  leave(it->second);
  enter(it->second, colleague_room);
}

void HttpServer::Impl::forget(std::uint64_t id) {
  auto it = connections.find(id);
  if (it == connections.end()) return;
  leave(it->second);
  connections.erase(it);
}

std::filesystem::path HttpServer::Impl::new_upload_file(std::error_code& ec) {
  std::filesystem::path path;
  std::FILE* file = nullptr;
  try {
    file = options.upload_dir.empty() ? platform::create_run_file("tessaro-upload", "", path, ec)
                                      : platform::create_unique_file(options.upload_dir, "tessaro-upload", "", path, ec);
  } catch (const std::system_error& e) {
    ec = e.code();
  }
  if (!file) return {};
  std::fclose(file);
  return path;
}

bool HttpServer::Impl::fits_on_disk(std::uintmax_t length) const {
  std::error_code ec;
  std::filesystem::path folder = options.upload_dir;
  try {
    if (folder.empty()) folder = platform::run_temp_dir();
  } catch (const std::system_error&) {
    return true;  // the file's creation reports it
  }
  const auto space = std::filesystem::space(folder, ec);
  return ec || space.available >= length + UPLOAD_SPARE_BYTES;
}

template <class Parser>
asio::awaitable<beast::error_code> HttpServer::Impl::read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                               Parser& parser) {
  while (!parser.is_done()) {
    stream.expires_after(options.body_idle_limit);
    auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, tuple_awaitable);
    (void)n;
    if (ec) co_return ec;
  }
  co_return beast::error_code{};
}

asio::awaitable<bool> HttpServer::Impl::write(beast::tcp_stream& stream, HttpResponse res, const ReplyTo& to,
                                              std::chrono::steady_clock::duration limit) {
  ReplyTo reply = to;
  reply.keep_alive = to.keep_alive && !stopped;
  auto bres = to_beast(std::move(res), reply);
  stream.expires_after(limit);
  auto [ec, n] = co_await http::async_write(stream, bres, tuple_awaitable);
  (void)n;
  co_return !ec && reply.keep_alive;
}

asio::awaitable<void> HttpServer::Impl::drain(beast::tcp_stream& stream) {
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(DRAIN_LIMIT);
  std::array<char, 16 * 1024> sink{};
  for (std::size_t total = 0; total < DRAIN_BYTES;) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), tuple_awaitable);
    if (rec) break;
    total += n;
  }
}

asio::awaitable<void> HttpServer::Impl::refuse_unread(beast::tcp_stream& stream, HttpResponse res, ReplyTo to) {
  to.keep_alive = false;
  const bool written = co_await write(stream, std::move(res), to, REFUSAL_WRITE_LIMIT);
  (void)written;
  co_await drain(stream);
}

asio::awaitable<void> HttpServer::Impl::session(std::shared_ptr<Impl> keep, tcp::socket socket, std::uint64_t id,
                                                bool loopback) {
  (void)keep;
  auto entry = connections.find(id);
  if (stopped || entry == connections.end()) co_return;  // stopped or closed to make room before it ran
  const std::string peer = entry->second.peer;
  beast::tcp_stream stream(std::move(socket));
  entry->second.close = [&stream] {
    beast::error_code ec;
    stream.socket().close(ec);
  };
  struct Forget {
    Impl& impl;
    std::uint64_t id;
    ~Forget() { impl.forget(id); }
  } forget_on_exit{*this, id};

  beast::flat_buffer buffer;
  for (;;) {
    // Between requests the connection is idle: it may wait this long, and
    // may be closed to make room for a new one.
    if (buffer.size() == 0) {
      set_idle(id, true);
      stream.expires_after(options.idle_limit);
      auto [wec, wn] = co_await stream.async_read_some(buffer.prepare(4096), tuple_awaitable);
      if (wec) break;
      buffer.commit(wn);
    }
    set_idle(id, false);

    HeaderParser parser;
    parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
    // The route's own limit is applied once the header names the route.
    parser.body_limit(boost::none);
    stream.expires_after(options.header_time_limit);
    auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, tuple_awaitable);
    (void)hn;
    if (hec) break;  // peer gone, malformed or slow header: nothing to answer

    HeaderMessage& head = parser.get();
    HttpRequest req = from_header(head, peer, loopback);
    const ReplyTo reply{head.version(), head.keep_alive(), head.method() == http::verb::head};

    if (beast::websocket::is_upgrade(head)) {
      req.is_websocket_upgrade = true;
      WsDecision decision = router->route_websocket(req);
      if (decision.refusal) {
        co_await refuse_unread(stream, std::move(*decision.refusal), reply);
        break;
      }
      if (decision.handler) {
        admitted(id);
        BeastRequest handshake(std::move(head.base()));
        auto accepted = co_await detail::accept_websocket(std::move(stream), handshake, options.ws_message_limit);
        if (!accepted.connection) co_return;
        auto open = connections.find(id);
        if (stopped || open == connections.end()) {
          accepted.abort();
          co_return;
        }
        open->second.websocket = true;
        open->second.close = accepted.abort;
        co_await Router::run_websocket(*decision.handler, req, accepted.connection);
        co_return;
      }
      req.is_websocket_upgrade = false;
    }

    // Host, origin and token are decided before any body is read or
    // "100 Continue" invites it.
    // A refusal ends the connection: refused requests, pipelined or
    // not, are no way to keep a place.
    if (auto refusal = router->admit(req)) {
      co_await refuse_unread(stream, std::move(*refusal), reply);
      break;
    }
    admitted(id);

    const BodyPolicy policy = router->body_policy(req.method, req.path);
    if (auto length = parser.content_length(); length && *length > policy.max_bytes) {
      co_await refuse_unread(stream, error_response(413, policy.too_large), reply);
      break;
    }
    // A body that cannot fit is refused before a byte of it is invited or
    // stored.
    if (auto length = parser.content_length(); policy.to_file && length && !fits_on_disk(*length)) {
      co_await refuse_unread(stream, error_response(507, DISK_FULL), reply);
      break;
    }
    if (!parser.is_done() && beast::iequals(head[http::field::expect], "100-continue")) {
      static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [cec, cn] = co_await asio::async_write(stream, asio::buffer(go_on), tuple_awaitable);
      (void)cn;
      if (cec) break;
    }

    RemoveFile upload;
    beast::error_code bec;
    if (policy.to_file) {
      std::error_code fec;
      upload.path = new_upload_file(fec);
      if (upload.path.empty()) {
        co_await refuse_unread(stream, error_response(500, "impossibile salvare il file ricevuto"), reply);
        break;
      }
      http::request_parser<http::file_body> body_parser{std::move(parser)};
      body_parser.body_limit(policy.max_bytes);
      body_parser.get().body().open(upload.path.string().c_str(), beast::file_mode::write_existing, bec);
      if (bec) {
        co_await refuse_unread(stream, error_response(500, "impossibile salvare il file ricevuto"), reply);
        break;
      }
      bec = co_await read_body(stream, buffer, body_parser);
      body_parser.get().body().close();
      if (bec) upload.remove_now();  // a partial body is of no use to anyone
      // A disk that filled up while the body arrived (a chunked body, or
      // other writers): the answer says so, and nothing is left behind.
      if (bec == beast::errc::no_space_on_device || bec == beast::errc::file_too_large) {
        co_await refuse_unread(stream, error_response(507, DISK_FULL), reply);
        break;
      }
      req.body_file = upload.path;
    } else {
      http::request_parser<http::string_body> body_parser{std::move(parser)};
      body_parser.body_limit(policy.max_bytes);
      bec = co_await read_body(stream, buffer, body_parser);
      req.body = std::move(body_parser.get().body());
    }
    // A chunked body beyond the limit fails while it is read.
    if (bec == http::error::body_limit) {
      co_await refuse_unread(stream, error_response(413, policy.too_large), reply);
      break;
    }
    if (bec) break;

    HttpResponse res = co_await router->handle_admitted(req);
    const bool written = co_await write(stream, std::move(res), reply);
    if (!written) break;
  }
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace tessaro::web
