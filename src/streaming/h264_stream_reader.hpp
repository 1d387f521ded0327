// The reading loop of one connection attempt: reads the video socket in
// chunks of up to 64 KiB, cuts them into access units and hands each to the
// stream's viewers.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/asio.hpp"
#include "streaming/frame_fanout.hpp"

namespace tessaro::streaming {

inline constexpr std::size_t VIDEO_READ_SIZE = 64 * 1024;

// Reads some bytes into the buffer and returns how many; 0 means the peer
// closed the stream. A read error is thrown (boost::system::system_error).
using VideoReader = std::function<core::awaitable<std::size_t>(boost::asio::mutable_buffer)>;

// A VideoReader over a connected socket, which must outlive it.
VideoReader socket_reader(boost::asio::ip::tcp::socket& socket);

struct H264StreamHooks {
    std::string serial;                // carried by every log line
    std::function<void()> on_data;     // after each read: the watchdog's last-data time
    std::function<bool()> running;     // the session's running flag; empty means always running
};

// Runs until end of stream or until `running` turns false, and returns the
// number of access units delivered. The fan-out caches the group since the
// latest keyframe; the codec cache is kept up to date. A read error or a
// cancellation propagates and leaves the "Pipeline terminata" line unlogged.
core::awaitable<std::size_t> _stream_h264(VideoReader reader, FrameFanout& fanout, H264StreamHooks hooks);

}  // namespace tessaro::streaming
