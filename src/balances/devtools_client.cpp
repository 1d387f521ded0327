// DevTools HTTP and WebSocket exchanges; see devtools_client.hpp.
#include "balances/devtools_client.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include "core/task.hpp"
#include "core/timing.hpp"

namespace tessaro::balances {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using namespace std::chrono_literals;
using core::awaitable;

namespace {

// Talks to a DevTools endpoint on a loopback port: one coroutine fetches the target list with a
// hand-written HTTP request, the other opens a WebSocket, sends a request and waits for the
// matching answer. The two share no state. Network errors arrive as values through as_tuple and
// end as an empty string or an absent answer. The inner steps are lambdas without captures that
// take a shared_ptr, so their coroutine frames keep their own hold on the socket.
constexpr std::size_t MAX_TARGETS_BYTES = 65536;
constexpr std::size_t MAX_MESSAGE_BYTES = 1048576;

tcp::endpoint loopback(int port) { return {asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}; }

// Whether `head` (up to the blank line) announces a length and all of it is in.
bool answer_complete(const std::string& data) {
  const auto blank = data.find("\r\n\r\n");
  if (blank == std::string::npos) return false;
  std::string head = data.substr(0, blank);
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto at = head.find("content-length:");
  // Without a Content-Length the end cannot be told, so the caller reads on until the connection
  // ends, the size limit is reached or the time is up.
  if (at == std::string::npos) return false;
  // 15 is the length of "content-length:", and strtoul skips the blank after it. With the blank
  // line at 100 and a length of 50, 154 bytes are enough.
  const std::size_t length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
  return data.size() - (blank + 4) >= length;
}

// The link's stream within 3 s; null when it did not open.
awaitable<std::shared_ptr<tcp::socket>> open_within_limit(const DevtoolsLink& link) {
  auto open = [](DevtoolsOpener opener) -> awaitable<std::shared_ptr<tcp::socket>> {
    try {
      co_return co_await opener();
    } catch (const std::exception& e) {
      if (core::is_cancellation(e)) throw;
      co_return nullptr;
    }
  };
  auto opened = co_await core::with_timeout(open(link.open), 3s);
  co_return opened.value_or(nullptr);
}

awaitable<std::string> read_answer(std::shared_ptr<tcp::socket> socket, const std::string& host) {
  // HTTP/1.1 with the link's Host: Chrome does not answer HTTP/1.0, and it
  // builds webSocketDebuggerUrl from the Host header.
  const std::string request = "GET /json HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  auto [write_error, written] = co_await asio::async_write(*socket, asio::buffer(request), asio::as_tuple(core::use_awaitable));
  if (write_error) co_return std::string();
  auto read_all = [](std::shared_ptr<tcp::socket> s) -> awaitable<std::string> {
    std::string data;
    std::string chunk(16384, '\0');
    while (data.size() < MAX_TARGETS_BYTES && !answer_complete(data)) {
      auto [e, n] = co_await s->async_read_some(asio::buffer(chunk), asio::as_tuple(core::use_awaitable));
      data.append(chunk.data(), n);
      if (e) break;
    }
    if (data.size() > MAX_TARGETS_BYTES) data.resize(MAX_TARGETS_BYTES);
    co_return data;
  };
  auto data = co_await core::with_timeout(read_all(socket), 3s);
  co_return data.value_or(std::string());
}

}  // namespace

DevtoolsLink loopback_devtools(int port) {
  DevtoolsLink link;
  link.host = "127.0.0.1:" + std::to_string(port);
  link.open = [port]() -> awaitable<std::shared_ptr<tcp::socket>> {
    auto socket = std::make_shared<tcp::socket>(co_await asio::this_coro::executor);
    auto [e] = co_await socket->async_connect(loopback(port), asio::as_tuple(core::use_awaitable));
    co_return e ? nullptr : socket;
  };
  return link;
}

awaitable<std::string> devtools_get_targets(int port) { co_return co_await devtools_get_targets(loopback_devtools(port)); }

awaitable<std::string> devtools_get_targets(DevtoolsLink link) {
  auto socket = co_await open_within_limit(link);
  if (!socket) co_return std::string();
  std::string answer = co_await read_answer(socket, link.host);
  boost::system::error_code ignored;
  socket->close(ignored);
  const auto blank = answer.find("\r\n\r\n");
  if (blank == std::string::npos) co_return std::string();
  co_return answer.substr(blank + 4);
}

awaitable<std::optional<nlohmann::json>> devtools_request(int port, std::string ws_url, std::string request,
                                                         int request_id) {
  co_return co_await devtools_request(loopback_devtools(port), std::move(ws_url), std::move(request), request_id);
}

awaitable<std::optional<nlohmann::json>> devtools_request(DevtoolsLink link, std::string ws_url,
                                                         std::string request, int request_id) {
  // ws://host:port/path: the path and the host name as Chrome wrote them.
  std::string rest = ws_url.rfind("ws://", 0) == 0 ? ws_url.substr(5) : ws_url;
  const auto slash = rest.find('/');
  if (slash == std::string::npos) co_return std::nullopt;
  const std::string host = rest.substr(0, slash);
  const std::string path = rest.substr(slash);

  auto stream = co_await open_within_limit(link);
  if (!stream) co_return std::nullopt;
  using Socket = beast::websocket::stream<beast::tcp_stream>;
  auto ws = std::make_shared<Socket>(std::move(*stream));
  ws->read_message_max(MAX_MESSAGE_BYTES);

  auto handshake = [](std::shared_ptr<Socket> s, std::string h, std::string target) -> awaitable<bool> {
    auto [he] = co_await s->async_handshake(h, target, asio::as_tuple(core::use_awaitable));
    co_return !he;
  };
  auto opened = co_await core::with_timeout(handshake(ws, host, path), 3s);
  std::optional<nlohmann::json> answer;
  if (opened && *opened) {
    auto [we, wn] = co_await ws->async_write(asio::buffer(request), asio::as_tuple(core::use_awaitable));
    while (!we) {
      auto receive = [](std::shared_ptr<Socket> s) -> awaitable<std::optional<std::string>> {
        beast::flat_buffer buffer;
        auto [re, rn] = co_await s->async_read(buffer, asio::as_tuple(core::use_awaitable));
        if (re) co_return std::nullopt;
        co_return beast::buffers_to_string(buffer.data());
      };
      auto message = co_await core::with_timeout(receive(ws), 5s);
      if (!message || !*message) break;
      auto parsed = nlohmann::json::parse(**message, nullptr, false);
      if (parsed.is_object() && parsed.contains("id") && parsed["id"] == request_id) {
        answer = std::move(parsed);
        break;
      }
    }
    auto close = [](std::shared_ptr<Socket> s) -> awaitable<void> {
      auto [e] = co_await s->async_close(beast::websocket::close_code::normal, asio::as_tuple(core::use_awaitable));
      (void)e;
    };
    co_await core::with_timeout(close(ws), 1s);
  }
  boost::system::error_code ignored;
  beast::get_lowest_layer(*ws).socket().close(ignored);
  co_return answer;
}

}  // namespace tessaro::balances
