// The Beast implementation of WsConnection: the server side of one
// WebSocket, with one write in flight and the others waiting in order.
#include "web/beast_ws.hpp"

#include <chrono>
#include <list>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "web/ws_frame_count.hpp"

namespace tessaro::web::detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// The TCP stream under a server WebSocket, with the frames of each incoming
// message counted as they arrive: Beast reads empty continuation frames one
// after another inside a single read, with nothing that ever ends it.
class FrameCountingStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;
  using next_layer_type = beast::tcp_stream;

  explicit FrameCountingStream(beast::tcp_stream stream) : stream_(std::move(stream)) {}

  executor_type get_executor() noexcept { return stream_.get_executor(); }
  next_layer_type& next_layer() noexcept { return stream_; }
  const next_layer_type& next_layer() const noexcept { return stream_; }

  template <class MutableBuffers, class ReadToken>
  auto async_read_some(const MutableBuffers& buffers, ReadToken&& token) {
    return asio::async_initiate<ReadToken, void(beast::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& into) {
          auto executor = asio::get_associated_executor(handler, get_executor());
          stream_.async_read_some(
              into, asio::bind_executor(executor, [this, into, handler = std::move(handler)](
                                                      beast::error_code ec, std::size_t n) mutable {
                if (!ec && !counted(into, n)) ec = websocket::error::message_too_big;
                std::move(handler)(ec, n);
              }));
        },
        token, buffers);
  }

  template <class ConstBuffers, class WriteToken>
  auto async_write_some(const ConstBuffers& buffers, WriteToken&& token) {
    return stream_.async_write_some(buffers, std::forward<WriteToken>(token));
  }

 private:
  template <class MutableBuffers>
  bool counted(const MutableBuffers& buffers, std::size_t n) {
    for (auto it = asio::buffer_sequence_begin(buffers); n > 0 && it != asio::buffer_sequence_end(buffers); ++it) {
      const asio::mutable_buffer part = *it;
      const std::size_t take = std::min(n, part.size());
      if (!frames_.feed(std::string_view(static_cast<const char*>(part.data()), take))) return false;
      n -= take;
    }
    return true;
  }

  beast::tcp_stream stream_;
  WsFrameCounter frames_;
};

// The WebSocket's closing handshake ends the TCP stream beneath.
template <class TeardownHandler>
void async_teardown(beast::role_type role, FrameCountingStream& stream, TeardownHandler&& handler) {
  // Beast's own, for its tcp_stream, found by argument lookup.
  using beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

class BeastWsConnection final : public WsConnection {
 public:
  explicit BeastWsConnection(beast::tcp_stream stream) : ws_(FrameCountingStream(std::move(stream))) {
    // Pushes and video are small messages that must not wait for the
    // browser's delayed ACK behind an unacknowledged one.
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().set_option(asio::ip::tcp::no_delay(true), ignored);
  }

  websocket::stream<FrameCountingStream>& stream() { return ws_; }

  asio::awaitable<bool> send_text(std::string text) override {
    co_return co_await write(false, asio::buffer(text));
  }

  asio::awaitable<bool> send_binary(std::shared_ptr<const std::string> payload) override {
    if (!payload) co_return false;
    // `payload` stays alive in this frame for the whole write.
    co_return co_await write(true, asio::buffer(*payload));
  }

  asio::awaitable<std::optional<WsMessage>> receive() override {
    if (!open_) co_return std::nullopt;
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, tuple_awaitable);
    (void)n;
    if (ec) {
      open_ = false;
      co_return std::nullopt;
    }
    co_return WsMessage{!ws_.got_text(), beast::buffers_to_string(buffer.data())};
  }

  asio::awaitable<void> close(std::uint16_t code, std::string reason) override {
    if (close_sent_ || !ws_.is_open()) {
      open_ = false;
      co_return;
    }
    close_sent_ = true;
    const bool slot = co_await acquire_write_slot();
    if (!slot) co_return;
    open_ = false;
    auto [ec] = co_await ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), tuple_awaitable);
    (void)ec;
    release_write_slot();
  }

  bool is_open() const override { return open_ && ws_.is_open(); }

  void abort() {
    open_ = false;
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
    wake_all();
  }

 private:
  struct Waiter {
    asio::steady_timer turn;
    bool granted = false;
  };

  // Waits until no other write is in flight; true when this caller now
  // holds the write slot, false when the connection closed meanwhile.
  asio::awaitable<bool> acquire_write_slot() {
    if (!writing_) {
      if (!open_) co_return false;
      writing_ = true;
      co_return true;
    }
    Waiter waiter{asio::steady_timer(ws_.get_executor(), std::chrono::steady_clock::time_point::max())};
    auto place = waiters_.insert(waiters_.end(), &waiter);
    // Leaves the queue however the wait ends, cancellation included.
    struct Leave {
      std::list<Waiter*>& list;
      std::list<Waiter*>::iterator it;
      const bool& granted;
      ~Leave() {
        if (!granted) list.erase(it);
      }
    } leave{waiters_, place, waiter.granted};
    auto [ec] = co_await waiter.turn.async_wait(tuple_awaitable);
    (void)ec;
    if (!waiter.granted) co_return false;
    if (!open_) {
      release_write_slot();
      co_return false;
    }
    co_return true;
  }

  // Hands the slot to the oldest waiter, or frees it.
  void release_write_slot() {
    if (waiters_.empty()) {
      writing_ = false;
      return;
    }
    Waiter* next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;
    next->turn.cancel();
  }

  void wake_all() {
    for (auto* waiter : waiters_) waiter->turn.cancel();
  }

  asio::awaitable<bool> write(bool binary, asio::const_buffer data) {
    if (!open_) co_return false;
    const bool slot = co_await acquire_write_slot();
    if (!slot) co_return false;
    ws_.binary(binary);
    auto [ec, n] = co_await ws_.async_write(data, tuple_awaitable);
    (void)n;
    if (ec) {
      open_ = false;
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
      release_write_slot();
      wake_all();
      co_return false;
    }
    release_write_slot();
    co_return true;
  }

  websocket::stream<FrameCountingStream> ws_;
  bool open_ = true;
  bool close_sent_ = false;
  bool writing_ = false;
  std::list<Waiter*> waiters_;
};

}  // namespace

asio::awaitable<AcceptedWebSocket> accept_websocket(beast::tcp_stream stream,
                                                    const beast::http::request<beast::http::string_body>& request,
                                                    std::size_t message_limit) {
  stream.expires_never();
  auto conn = std::make_shared<BeastWsConnection>(std::move(stream));
  auto& ws = conn->stream();
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws.read_message_max(message_limit);
  // Video is already compressed: no deflate, and each message goes out as
  // one frame written straight from the caller's buffer.
  websocket::permessage_deflate no_deflate;
  no_deflate.server_enable = false;
  ws.set_option(no_deflate);
  ws.auto_fragment(false);
  auto [ec] = co_await ws.async_accept(request, tuple_awaitable);
  if (ec) co_return AcceptedWebSocket{};
  std::weak_ptr<BeastWsConnection> weak = conn;
  co_return AcceptedWebSocket{conn, [weak] {
                                if (auto c = weak.lock()) c->abort();
                              }};
}

}  // namespace tessaro::web::detail
