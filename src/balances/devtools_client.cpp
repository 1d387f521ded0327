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

awaitable<std::string> read_answer(std::shared_ptr<tcp::socket> socket, int port) {
  boost::system::error_code ec;
  auto connect = [](std::shared_ptr<tcp::socket> s, int p) -> awaitable<bool> {
    auto [e] = co_await s->async_connect(loopback(p), asio::as_tuple(core::use_awaitable));
    co_return !e;
  };
  auto connected = co_await core::with_timeout(connect(socket, port), 3s);
  if (!connected || !*connected) co_return std::string();
  // HTTP/1.1 with the port in Host: Chrome does not answer HTTP/1.0, and it
  // builds webSocketDebuggerUrl from the Host header.
  const std::string request =
      "GET /json HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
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
    // The last chunk may overshoot: with 65000 bytes in, up to 16384 more can arrive and are cut
    // back to 65536.
    if (data.size() > MAX_TARGETS_BYTES) data.resize(MAX_TARGETS_BYTES);
    co_return data;
  };
  auto data = co_await core::with_timeout(read_all(socket), 3s);
  // When the time runs out the result is empty; a part already received is dropped.
  co_return data.value_or(std::string());
}

}  // namespace

awaitable<std::string> devtools_get_targets(int port) {
  auto ex = co_await asio::this_coro::executor;
  auto socket = std::make_shared<tcp::socket>(ex);
  std::string answer = co_await read_answer(socket, port);
  boost::system::error_code ignored;
  socket->close(ignored);
  const auto blank = answer.find("\r\n\r\n");
  // Only a missing end of the headers gives an empty result here; the status line is not looked
  // at, so an error answer's body is returned too.
  if (blank == std::string::npos) co_return std::string();
  co_return answer.substr(blank + 4);
}

awaitable<std::optional<nlohmann::json>> devtools_request(int port, std::string ws_url, std::string request,
                                                         int request_id) {
  // ws://host:port/path: the path and the host name as Chrome wrote them.
  std::string rest = ws_url.rfind("ws://", 0) == 0 ? ws_url.substr(5) : ws_url;
  const auto slash = rest.find('/');
  if (slash == std::string::npos) co_return std::nullopt;
  const std::string host = rest.substr(0, slash);
  const std::string path = rest.substr(slash);

  auto ex = co_await asio::this_coro::executor;
  using Socket = beast::websocket::stream<beast::tcp_stream>;
  auto ws = std::make_shared<Socket>(ex);
  // A longer message makes the read fail, which ends the wait with an absent answer.
  ws->read_message_max(MAX_MESSAGE_BYTES);

  auto open = [](std::shared_ptr<Socket> s, int p, std::string h, std::string target) -> awaitable<bool> {
    auto [ce] = co_await beast::get_lowest_layer(*s).async_connect(loopback(p), asio::as_tuple(core::use_awaitable));
    if (ce) co_return false;
    auto [he] = co_await s->async_handshake(h, target, asio::as_tuple(core::use_awaitable));
    co_return !he;
  };
  auto opened = co_await core::with_timeout(open(ws, port, host, path), 3s);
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
      // Events and answers to other ids are passed over. So is text that does not parse: with
      // exceptions off, parse() gives a discarded value, which is not an object.
      if (parsed.is_object() && parsed.contains("id") && parsed["id"] == request_id) {
        answer = std::move(parsed);
        break;
      }
    }
    auto close = [](std::shared_ptr<Socket> s) -> awaitable<void> {
      auto [e] = co_await s->async_close(beast::websocket::close_code::normal, asio::as_tuple(core::use_awaitable));
      (void)e;
    };
    // The closing handshake gets 1 s and its result is ignored, so an answer already found stays.
    // The socket is closed below in either case, also when opening failed.
    co_await core::with_timeout(close(ws), 1s);
  }
  boost::system::error_code ignored;
  beast::get_lowest_layer(*ws).socket().close(ignored);
  co_return answer;
}

}  // namespace tessaro::balances
