// The benchmark's viewers on Beast and plain sockets; see frame_viewers.hpp.
#include "frame_viewers.hpp"

#include <chrono>
#include <mutex>
#include <string_view>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "streaming/access_unit_splitter.hpp"

namespace tessaro::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

// Latency is the difference between this clock and the stamp in the frame, so the sender has to
// stamp from the same steady clock on the same machine.
std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace {

constexpr std::string_view SEND_TIME_UUID = "tessaro-sendtime";

// The stamp of one SEI NAL unit (header byte first), or -1.
std::int64_t stamp_of_sei(std::string_view nal) {
  std::string rbsp;
  int zeros = 0;
  // Starts after the NAL header and stops at 26 unescaped bytes, all that a stamp needs, however
  // long the data behind it is.
  for (std::size_t i = 1; i < nal.size() && rbsp.size() < 2 + 24; ++i) {
    const char c = nal[i];
    // H.264 puts a 03 after two zero bytes so that the payload can't look like a start code. A
    // stamp with leading zeros meets this: 00 00 03 00 41 is read back as 00 00 00 41.
    if (zeros >= 2 && c == 0x03) {
      zeros = 0;
      continue;  // emulation prevention byte
    }
    zeros = c == 0 ? zeros + 1 : 0;
    rbsp.push_back(c);
  }
  // Layout: payload type 5 (unregistered user data), size 24, a 16-byte UUID, then the time in 8
  // bytes from offset 18, highest byte first.
  if (rbsp.size() < 2 + 24 || rbsp[0] != 5 || rbsp[1] != 24) return -1;
  if (std::string_view(rbsp).substr(2, 16) != SEND_TIME_UUID) return -1;
  std::int64_t value = 0;
  // Without the unsigned cast a byte such as 0xF0 could be sign-extended, and the OR would set
  // every higher bit.
  for (int i = 0; i < 8; ++i) value = (value << 8) | static_cast<unsigned char>(rbsp[18 + i]);
  return value;
}

}  // namespace

// Walks the NAL units by their start codes until an SEI yields a stamp; -1 means that the unit
// carries none.
std::int64_t send_time_of(const std::string& access_unit) {
  std::size_t from = 0;
  for (;;) {
    const auto at = streaming::_find_start_code(access_unit, from);
    if (at == streaming::START_CODE_NOT_FOUND) return -1;
    std::size_t header = static_cast<std::size_t>(at) + 3;
    // A start code has three or four bytes: 00 00 01 06 at 0 puts the header at 3, 00 00 00 01 06
    // at 4. The explicit length 4 is needed because the literal begins with a zero byte.
    if (access_unit.compare(static_cast<std::size_t>(at), 4, std::string("\0\0\0\1", 4)) == 0) header += 1;
    if (header >= access_unit.size()) return -1;
    // The low five bits of the header are the NAL type: 0x65 gives 5.
    if ((static_cast<unsigned char>(access_unit[header]) & 0x1f) == streaming::NAL_SEI) {
      const std::int64_t stamp = stamp_of_sei(std::string_view(access_unit).substr(header));
      if (stamp >= 0) return stamp;
    }
    // Past the start code just handled, so each round moves forward.
    from = header;
  }
}

// The loop thread runs all viewers and fills these fields; the mutex is there for the owner's
// threads, which read arrivals and connected meanwhile.
struct FrameViewers::Impl {
  // Declared first, so destroyed last: the sockets below refer to it.
  asio::io_context io;
  mutable std::mutex mutex;
  std::vector<std::vector<Arrival>> arrivals;
  int connected = 0;
  std::vector<std::shared_ptr<tcp::socket>> sockets;  // for the shutdown
  std::thread thread;

  void record(std::size_t viewer, const std::string& access_unit) {
    // Taken before the stamp is searched for and the lock is awaited, so neither adds to the
    // latency.
    const std::int64_t received = steady_ns();
    const std::int64_t sent = send_time_of(access_unit);
    if (sent < 0) return;
    std::lock_guard lock(mutex);
    arrivals[viewer].push_back({sent, received});
  }
  void mark_connected() {
    std::lock_guard lock(mutex);
    ++connected;
  }

  asio::awaitable<void> watch_ws(std::size_t viewer, ViewerTarget target) {
    beast::error_code ec;
    websocket::stream<beast::tcp_stream> ws(io);
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(target.port));
    co_await beast::get_lowest_layer(ws).async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    {
      std::lock_guard lock(mutex);
      sockets.push_back(std::shared_ptr<tcp::socket>(&beast::get_lowest_layer(ws).socket(), [](tcp::socket*) {}));
    }
    co_await ws.async_handshake("127.0.0.1:" + std::to_string(target.port), target.ws_path,
                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // Counted only after the handshake. The count is not lowered when a viewer ends.
    mark_connected();
    beast::flat_buffer buffer;
    for (;;) {
      // async_read appends to the buffer; without this a message would still have the earlier ones
      // in front of it.
      buffer.clear();
      co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      const std::string message = beast::buffers_to_string(buffer.data());
      // The first byte of a message is not part of the access unit and is cut off.
      if (message.size() > 1) record(viewer, message.substr(1));
    }
  }

  asio::awaitable<void> watch_tcp(std::size_t viewer, ViewerTarget target) {
    beast::error_code ec;
    auto socket = std::make_shared<tcp::socket>(io);
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(target.port));
    co_await socket->async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    {
      // Listed before the first read, so that the destructor can end a pending read by closing the
      // socket. The shared pointer keeps it valid after this coroutine has ended.
      std::lock_guard lock(mutex);
      sockets.push_back(socket);
    }
    mark_connected();
    streaming::CodecCache codec;
    // TCP keeps no message boundaries, so one splitter lives across all reads of this connection:
    // a chunk may complete no frame, one or several.
    streaming::AccessUnitSplitter splitter(codec);
    std::vector<streaming::FrameItem> frames;
    std::string chunk(64 * 1024, '\0');
    for (;;) {
      const std::size_t n =
          co_await socket->async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      frames.clear();
      splitter.feed(std::string_view(chunk.data(), n), frames);
      for (const auto& item : frames)
        if (item && item->size() > 1) record(viewer, item->substr(1));
    }
  }
};

FrameViewers::FrameViewers(std::vector<ViewerTarget> targets) : targets_(std::move(targets)), impl_(new Impl) {
  // Sized before the thread starts, so record() can index a viewer's slot directly.
  impl_->arrivals.resize(targets_.size());
  for (std::size_t i = 0; i < targets_.size(); ++i) {
    if (targets_[i].ws_path.empty())
      asio::co_spawn(impl_->io, impl_->watch_tcp(i, targets_[i]), asio::detached);
    else
      asio::co_spawn(impl_->io, impl_->watch_ws(i, targets_[i]), asio::detached);
  }
  // Started after the spawns, because run() returns at once when there is no work. The raw pointer
  // holds because the destructor joins the thread before impl_ goes.
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FrameViewers::~FrameViewers() {
  // Closing happens on the loop's thread, since a socket must not be used from two threads at
  // once. It aborts the pending reads, the viewers leave their loops, and run() returns.
  asio::post(impl_->io, [impl = impl_.get()] {
    for (auto& socket : impl->sockets) {
      beast::error_code ignored;
      socket->close(ignored);
    }
  });
  // Viewers still connecting end with their connect; then the loop is idle.
  impl_->thread.join();
}

int FrameViewers::connected() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connected;
}

// Returns a copy made under the lock, in the order of the targets, so it can be taken while frames
// still arrive.
std::vector<std::vector<Arrival>> FrameViewers::arrivals() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->arrivals;
}

}  // namespace tessaro::bench
