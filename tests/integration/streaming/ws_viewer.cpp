// The test's WebSocket client, on Beast; see ws_viewer.hpp. The only
// translation unit of these tests that includes Beast.
#include "ws_viewer.hpp"

#include <condition_variable>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace tessaro::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// Shared by the test's thread and the reader thread. The mutex guards the fields from `messages`
// to `ended`, and `changed` is notified when a message arrives or the connection ends. `ws` has no
// lock because only handlers run by `io` touch it, all on the reader thread.
struct WsViewer::State {
  asio::io_context io;
  std::optional<websocket::stream<beast::tcp_stream>> ws;
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> messages;
  std::size_t frames = 0;  // binary messages among them
  std::optional<std::chrono::steady_clock::time_point> last_frame_at;
  int status = 0;
  std::optional<int> code;
  std::string reason;
  std::string error;
  bool ended = false;

  // Keeps an error that is already stored: read_all saves a read failure itself and then calls
  // this with an empty text, which must not hide it. Setting `ended` under the lock before
  // notifying lets the waiting methods give up early instead of using their whole limit.
  void finish(std::string why) {
    std::lock_guard lock(mutex);
    if (error.empty()) error = std::move(why);
    ended = true;
    changed.notify_all();
  }
};

namespace {

asio::awaitable<void> read_all(WsViewer::State& s, int port, std::string target, WsViewer::Headers headers) {
  try {
    s.ws.emplace(co_await asio::this_coro::executor);
    auto& ws = *s.ws;
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    co_await beast::get_lowest_layer(ws).async_connect(endpoint, asio::use_awaitable);
    // Must be set before the handshake, since the decorator runs while the upgrade request is
    // being built.
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    websocket::response_type response;
    beast::error_code ec;
    co_await ws.async_handshake(response, "127.0.0.1:" + std::to_string(port), target,
                                asio::redirect_error(asio::use_awaitable, ec));
    {
      // Stored before `ec` is looked at, so a refusal keeps its HTTP status: a 403 answer leaves
      // status 403 as well as an error text.
      std::lock_guard lock(s.mutex);
      s.status = static_cast<int>(response.result_int());
    }
    if (ec) {
      s.finish("handshake: " + ec.message());
      co_return;
    }
    for (;;) {
      beast::flat_buffer buffer;
      co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        std::lock_guard lock(s.mutex);
        // A close frame from the server is a normal end: it fills code and reason and leaves
        // `error` empty. Any other failure, including the socket close done by stop(), leaves an
        // error text.
        if (ec == websocket::error::closed) {
          s.code = static_cast<int>(ws.reason().code);
          s.reason = std::string(ws.reason().reason.c_str());
        } else {
          s.error = ec.message();
        }
        break;
      }
      std::lock_guard lock(s.mutex);
      s.messages.push_back(beast::buffers_to_string(buffer.data()));
      // Text messages count in `messages` alone: after two frame items and one ping, `messages`
      // holds 3 and `frames` is 2.
      if (ws.got_binary()) {
        ++s.frames;
        s.last_frame_at = std::chrono::steady_clock::now();
      }
      s.changed.notify_all();
    }
    s.finish({});
  } catch (const std::exception& e) {
    s.finish(e.what());
  }
}

}  // namespace

// The coroutine is queued before the thread starts, because run() returns at once when it has no
// work. It holds a reference to the state, so the state must outlive the thread.
WsViewer::WsViewer(int port, std::string target, Headers headers) : state_(new State) {
  asio::co_spawn(state_->io, read_all(*state_, port, std::move(target), std::move(headers)), asio::detached);
  thread_ = std::thread([s = state_] { s->io.run(); });
}

WsViewer::~WsViewer() {
  stop();
  delete state_;
}

// The close is posted so that the socket is touched on the reader thread only. It makes the
// pending operation fail, read_all finishes, run() returns and the join completes. If the
// connection had already ended, the join returns without needing the handler. A second call finds
// nothing to join.
void WsViewer::stop() {
  if (!thread_.joinable()) return;
  asio::post(state_->io, [s = state_] {
    if (s->ws) {
      beast::error_code ignored;
      beast::get_lowest_layer(*s->ws).socket().close(ignored);
    }
  });
  thread_.join();
}

// The end of the connection also wakes the wait, so the count is checked again: with n = 3 and an
// end after 2 messages this returns false at once, while 3 messages followed by an end still give
// true.
bool WsViewer::wait_for_messages(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->messages.size() >= n || state_->ended; }) &&
         state_->messages.size() >= n;
}

bool WsViewer::wait_for_frames(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->frames >= n || state_->ended; }) &&
         state_->frames >= n;
}

bool WsViewer::wait_ended(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->ended; });
}

// Returns a copy made under the lock, so a test can walk it while the reader thread goes on
// appending.
std::vector<std::string> WsViewer::messages() const {
  std::lock_guard lock(state_->mutex);
  return state_->messages;
}
std::optional<std::chrono::steady_clock::time_point> WsViewer::last_frame_at() const {
  std::lock_guard lock(state_->mutex);
  return state_->last_frame_at;
}
int WsViewer::handshake_status() const {
  std::lock_guard lock(state_->mutex);
  return state_->status;
}
std::optional<int> WsViewer::close_code() const {
  std::lock_guard lock(state_->mutex);
  return state_->code;
}
std::string WsViewer::close_reason() const {
  std::lock_guard lock(state_->mutex);
  return state_->reason;
}
std::string WsViewer::error() const {
  std::lock_guard lock(state_->mutex);
  return state_->error;
}

}  // namespace tessaro::testing
