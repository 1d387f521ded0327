// The tests' WebSocket client over Beast; see ws_client.hpp. Everything runs
// on the calling thread: a receive runs the read for at most its limit.
#include "ws_client.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace tessaro::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// Runs one WebSocket connection on a private io_context, so that an asynchronous read can be given
// up at a time limit while callers see plain blocking calls. The constructor connects and shakes
// hands, keeping a failure's text in error instead of throwing. A failed connect, a failed read or
// a timeout sets ended, after which send and receive return at once. Since ws is built from io, io
// must stay declared before it.
struct WsClient::Impl {
  asio::io_context io;
  websocket::stream<asio::ip::tcp::socket> ws{io};
  std::string error;
  bool connected = false;
  bool ended = false;
};

WsClient::WsClient(int port, const std::string& path) : impl_(std::make_unique<Impl>()) {
  try {
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    impl_->ws.next_layer().connect(endpoint);
    impl_->ws.next_layer().set_option(asio::ip::tcp::no_delay(true));
    impl_->ws.handshake("127.0.0.1:" + std::to_string(port), path);
    impl_->connected = true;
  } catch (const std::exception& e) {
    impl_->error = e.what();
    impl_->ended = true;
  }
}

WsClient::~WsClient() {
  beast::error_code ec;
  impl_->ws.next_layer().close(ec);
}

bool WsClient::connected() const { return impl_->connected; }
const std::string& WsClient::error() const { return impl_->error; }

void WsClient::set_no_delay(bool on) {
  beast::error_code ignored;
  impl_->ws.next_layer().set_option(asio::ip::tcp::no_delay(on), ignored);
}

bool WsClient::send(const std::string& text) {
  if (impl_->ended) return false;
  beast::error_code ec;
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text), ec);
  return !ec;
}

std::optional<std::string> WsClient::receive(std::chrono::milliseconds limit) {
  if (impl_->ended) return std::nullopt;
  beast::flat_buffer buffer;
  bool done = false;
  beast::error_code result;
  impl_->ws.async_read(buffer, [&](beast::error_code ec, std::size_t) {
    done = true;
    result = ec;
  });
  // An io_context that ran out of work stays stopped, and without the restart the next run_for
  // would return at once with the handler never called.
  impl_->io.restart();
  impl_->io.run_for(limit);
  if (!done) {
    // A read cut short leaves the stream unusable: this client is finished.
    beast::error_code ignored;
    impl_->ws.next_layer().cancel(ignored);
    // Cancelling only queues the handler with an error. It holds references to buffer, done and
    // result on this stack frame, so it has to run before the function returns.
    impl_->io.restart();
    impl_->io.run();
    impl_->ended = true;
    return std::nullopt;
  }
  if (result) {
    impl_->ended = true;
    return std::nullopt;
  }
  return beast::buffers_to_string(buffer.data());
}

}  // namespace tessaro::testing
