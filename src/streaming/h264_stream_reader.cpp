// Delivery runs inline after each read, so a frame reaches the viewers as
// soon as the start code that ends it has arrived.
#include "streaming/h264_stream_reader.hpp"

#include <memory>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "logging/log_manager.hpp"

namespace tessaro::streaming {

namespace asio = boost::asio;

// The lambda captures the socket by reference and holds no state of its own, so every call reads
// straight from the caller's socket.
VideoReader socket_reader(asio::ip::tcp::socket& socket) {
    return [&socket](asio::mutable_buffer buffer) -> core::awaitable<std::size_t> {
        boost::system::error_code ec;
        // The error goes into `ec` instead of being thrown, so the peer's normal close can be told
        // apart from a failure.
        const std::size_t n = co_await socket.async_read_some(buffer, asio::redirect_error(core::use_awaitable, ec));
        if (ec == asio::error::eof) co_return 0;
        if (ec) throw boost::system::system_error(ec);
        co_return n;
    };
}

core::awaitable<std::size_t> _stream_h264(VideoReader reader, FrameFanout& fanout, H264StreamHooks hooks) {
    AccessUnitSplitter splitter(fanout.codec());
    auto chunk = std::make_unique<char[]>(VIDEO_READ_SIZE);
    std::vector<FrameItem> frames;
    std::size_t count = 0;
    std::uint64_t reported_drops = 0;

    while (!hooks.running || hooks.running()) {
        const std::size_t n = co_await reader(asio::buffer(chunk.get(), VIDEO_READ_SIZE));
        if (n == 0) {
            logs().info(fmt::format("TCP stream chiuso ({} frame)", count), hooks.serial);
            break;
        }
        if (hooks.on_data) hooks.on_data();

        frames.clear();
        splitter.feed(std::string_view(chunk.get(), n), frames);
        for (FrameItem& item : frames) {
            fanout._distribute_frame(item);
            if (++count == 1)
                logs().success(fmt::format("Stream H264 attivo (primo fotogramma di {} byte)", item->size() - 1), hooks.serial);
        }
        if (splitter.dropped_bytes() != reported_drops) {
            reported_drops = splitter.dropped_bytes();
            logs().warn(fmt::format("Stream H264 non valido: scartati {} byte", reported_drops), hooks.serial, 30.0);
        }
    }
    logs().info(fmt::format("Pipeline terminata ({} frame)", count), hooks.serial);
    co_return count;
}

}  // namespace tessaro::streaming
