// The reading loop over a scripted reader: what it delivers and caches, its
// log lines, the running flag, and a read error that must reach the caller.
#include "streaming/h264_stream_reader.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "annexb.hpp"
#include "run_loop.hpp"
#include <nlohmann/json.hpp>

#include "logging/log_manager.hpp"

namespace tessaro::streaming {
namespace {

namespace asio = boost::asio;
using testing::hex_bytes;
using test_support::run_loop;

// Hands out the scripted chunks, then end of stream (or an error).
VideoReader scripted(std::deque<std::string> chunks, bool fail_at_end = false) {
    // The script sits behind a shared pointer because the lambda's captures are const, and because
    // a copy of the reader must carry on with the same script instead of starting it again.
    auto remaining = std::make_shared<std::deque<std::string>>(std::move(chunks));
    return [remaining, fail_at_end](asio::mutable_buffer into) -> core::awaitable<std::size_t> {
        // With the script used up, the reader throws connection_reset or returns 0, which the loop
        // takes for a closed connection. An empty string in the script would also return 0, so
        // scripted chunks must not be empty.
        if (remaining->empty()) {
            if (fail_at_end) throw boost::system::system_error(asio::error::connection_reset);
            co_return 0;
        }
        std::string& chunk = remaining->front();
        // A chunk larger than the caller's buffer is spread over several reads: only the n copied
        // bytes are erased, and the chunk leaves the queue once nothing of it remains.
        const std::size_t n = std::min(chunk.size(), into.size());
        std::memcpy(into.data(), chunk.data(), n);
        chunk.erase(0, n);
        if (chunk.empty()) remaining->pop_front();
        co_return n;
    };
}

// The messages `serial` logged, oldest first, each as "level: message".
std::vector<std::string> logged(const std::string& serial) {
    std::vector<std::string> out;
    // Each test logs under a serial of its own, so entries that other tests left in the history do
    // not disturb the comparison.
    for (const auto& entry : logs().history(0))
        if (entry["serial"] == serial)
            out.push_back(entry["level"].get<std::string>() + ": " + entry["message"].get<std::string>());
    return out;
}

// With their start codes SPS, PPS and IDR are 8, 7 and 6 bytes long, which makes the 21 bytes the
// log lines below expect. Changing one of them changes that number.
const std::string SPS = hex_bytes("00 00 00 01 67 42 C0 16");
const std::string PPS = hex_bytes("00 00 00 01 68 CB 83");
const std::string IDR = hex_bytes("00 00 01 65 88 84");
const std::string P1 = hex_bytes("00 00 00 01 41 9A 01");
const std::string P2 = hex_bytes("00 00 00 01 41 9A 02");

TEST(StreamH264, DeliversCachesAndLogsAWholeStream) {
    boost::asio::io_context fanout_context;
    FrameFanout fanout(fanout_context.get_executor());
    auto viewer = fanout.subscribe();
    int reads = 0;
    const std::size_t count = run_loop([&](core::Executor) {
        return _stream_h264(scripted({SPS + PPS, IDR, P1, P2}), fanout,
                            {"reader-whole", [&] { ++reads; }, {}});
    });
    EXPECT_EQ(count, 2u);  // the IDR and the first P frame; the second waits for a start code
    EXPECT_EQ(reads, 4);
    ASSERT_NE(fanout.last_keyframe(), nullptr);
    EXPECT_EQ(*fanout.last_keyframe(), "\x01" + SPS + PPS + IDR);
    EXPECT_EQ(fanout.codec()._h264_config, SPS + PPS);
    // A viewer that kept nothing up got both, in order.
    auto first = viewer->try_pop();
    auto second = viewer->try_pop();
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_EQ(**first, "\x01" + SPS + PPS + IDR);
    EXPECT_EQ(**second, std::string(1, '\0') + P1);
    EXPECT_FALSE(viewer->has_item());
    EXPECT_EQ(logged("reader-whole"),
              (std::vector<std::string>{"success: Stream H264 attivo (primo fotogramma di 21 byte)",
                                        "info: TCP stream chiuso (2 frame)", "info: Pipeline terminata (2 frame)"}));
}

// The PPS is never cut, since no start code follows it, and no slice arrives. Without a first
// frame the success line is missing, while both closing lines still appear with a count of 0.
TEST(StreamH264, ConnectionClosedBeforeAnySlice) {
    boost::asio::io_context fanout_context;
    FrameFanout fanout(fanout_context.get_executor());
    const std::size_t count = run_loop(
        [&](core::Executor) { return _stream_h264(scripted({SPS + PPS}), fanout, {"reader-empty", {}, {}}); });
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(fanout.last_keyframe(), nullptr);
    EXPECT_EQ(logged("reader-empty"),
              (std::vector<std::string>{"info: TCP stream chiuso (0 frame)", "info: Pipeline terminata (0 frame)"}));
}

TEST(StreamH264, StopsWhenTheSessionStopsRunning) {
    boost::asio::io_context fanout_context;
    FrameFanout fanout(fanout_context.get_executor());
    bool running = true;
    int reads = 0;
    // The first read completes the IDR, because P1's start code follows it, and leaves the flag
    // true (1 < 2). The second brings P2, which completes P1, and clears the flag. That frame
    // still counts, and the last two chunks stay unread.
    const std::size_t count = run_loop([&](core::Executor) {
        return _stream_h264(scripted({SPS + PPS + IDR + P1, P2, P1, P2}), fanout,
                            {"reader-stop", [&] { running = ++reads < 2; }, [&] { return running; }});
    });
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(logged("reader-stop").back(), "info: Pipeline terminata (2 frame)");
}

TEST(StreamH264, ReadErrorReachesTheCaller) {
    boost::asio::io_context fanout_context;
    FrameFanout fanout(fanout_context.get_executor());
    EXPECT_THROW(run_loop([&](core::Executor) {
                     return _stream_h264(scripted({SPS + PPS + IDR + P1}, true), fanout, {"reader-error", {}, {}});
                 }),
                 boost::system::system_error);
    EXPECT_EQ(logged("reader-error"),
              (std::vector<std::string>{"success: Stream H264 attivo (primo fotogramma di 21 byte)"}));
}

TEST(StreamH264, ReadsARealEncoderStreamFromASocket) {
    std::ifstream in(TESSARO_SOURCE_DIR "/tests/fixtures/h264/baseline_320x640.h264", std::ios::binary);
    const std::string file{std::istreambuf_iterator<char>(in), {}};
    // A fixture that cannot be opened yields an empty string, so this stops the test before it
    // compares nothing with nothing.
    ASSERT_GT(file.size(), 1000u);
    boost::asio::io_context fanout_context;
    FrameFanout fanout(fanout_context.get_executor());
    auto viewer = fanout.subscribe();
    const std::size_t count = run_loop([&](core::Executor ex) -> core::awaitable<std::size_t> {
        using asio::ip::tcp;
        // Port 0 lets the system pick a free port, which local_endpoint() then reports to the
        // connecting side.
        tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        tcp::socket phone(ex);
        // The acceptor is already listening, so the connect can finish before anyone accepts. That
        // is why one coroutine can play both ends in this order.
        co_await phone.async_connect(acceptor.local_endpoint(), core::use_awaitable);
        tcp::socket video = co_await acceptor.async_accept(core::use_awaitable);
        // The file, then an access unit delimiter so its last picture is cut too.
        co_await asio::async_write(phone, asio::buffer(file + hex_bytes("00 00 00 01 09 F0")), core::use_awaitable);
        // The write ended before anything was read, so the fixture must fit into the socket
        // buffers or the test would hang. Closing gives the reader its end of stream after the
        // last byte.
        phone.close();
        // Temporaries inside a co_await expression trip g++ 12; name them.
        H264StreamHooks hooks{"reader-socket", {}, {}};
        VideoReader reader = socket_reader(video);
        const std::size_t delivered = co_await _stream_h264(std::move(reader), fanout, std::move(hooks));
        co_return delivered;
    });
    EXPECT_EQ(count, 5u);  // one second at 5 frames per second
    ASSERT_NE(fanout.last_keyframe(), nullptr);
    // The flag byte is skipped, and SPS serves only for its length: the keyframe must begin with
    // the file's own first 8 bytes.
    EXPECT_EQ(fanout.last_keyframe()->substr(1, SPS.size()), file.substr(0, SPS.size()));
    const auto video = fanout.video_info();
    ASSERT_TRUE(video.has_value());
    EXPECT_EQ(video->width, 320);
    EXPECT_EQ(video->height, 640);
    // The viewer got every picture; put together they are the file again.
    std::string units;
    std::size_t items = 0;
    while (auto got = viewer->try_pop()) {
        EXPECT_EQ((**got)[0], items == 0 ? FRAME_FLAG_KEYFRAME : FRAME_FLAG_DELTA);
        units += (*got)->substr(1);
        ++items;
    }
    EXPECT_EQ(items, 5u);
    // Equality also shows that no stored parameter sets were inserted and that the closing
    // delimiter was not delivered.
    EXPECT_EQ(units, file);
}

}  // namespace
}  // namespace tessaro::streaming
