// The control channel over a real loopback TCP connection: what the peer
// receives, batches in one flush, contiguous concurrent writers, refusals,
// the closed state after close(), a peer's close, a reset and a stall, and
// the reader that drains the server's device messages.
#include "input/control_channel.hpp"

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "hex_bytes.hpp"
#include "run_loop.hpp"
#include "core/task.hpp"
#include "core/timing.hpp"

namespace tessaro::input {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using test_support::hex_bytes;
using test_support::run_loop;
using test_support::to_hex;
using test_support::wait_until;

struct Loopback {
    std::unique_ptr<ControlChannel> channel;
    tcp::socket peer;  // the scrcpy server's end
};

core::awaitable<Loopback> connect(core::Executor ex,
                                  ControlChannel::duration write_limit = ControlChannel::DEFAULT_WRITE_LIMIT) {
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(ex);
    co_await client.async_connect(acceptor.local_endpoint(), core::use_awaitable);
    tcp::socket peer = co_await acceptor.async_accept(core::use_awaitable);
    co_return Loopback{std::make_unique<ControlChannel>("phone-1", std::move(client), write_limit), std::move(peer)};
}

core::awaitable<std::string> read_exactly(tcp::socket& peer, std::size_t n) {
    std::string data(n, '\0');
    co_await asio::async_read(peer, asio::buffer(data), core::use_awaitable);
    co_return data;
}

// A send done inside the call, as the tables' awaitable sends: true only
// when it answered true (nothing = it would have had to wait).
core::awaitable<bool> answered_true(std::optional<bool> answer) { co_return answer == std::optional<bool>(true); }

const char* const DOWN_100_200 =
    "02 00 FF FF FF FF FF FF FF FF 00 00 00 64 00 00 00 C8 01 0E 02 58 FF FF 00 00 00 01 00 00 00 01";
const char* const UP_100_200 =
    "02 01 FF FF FF FF FF FF FF FF 00 00 00 64 00 00 00 C8 01 0E 02 58 00 00 00 00 00 01 00 00 00 00";

TEST(ControlChannel, PeerReceivesEachOperationsBytes) {
    run_loop([](core::Executor ex) -> core::awaitable<void> {
        auto [channel, peer] = co_await connect(ex);
        const struct {
            const char* name;
            std::function<core::awaitable<bool>(ControlChannel&)> send;
            std::string expected;
        } cases[] = {
            {"touch down", [](ControlChannel& c) { return c.touch(ACTION_DOWN, 100, 200, 270, 600); },
             hex_bytes(DOWN_100_200)},
            {"touch up with stray pressure and buttons",
             [](ControlChannel& c) { return c.touch(ACTION_UP, 100.7, 200.2, 270, 600, POINTER_ID_MOUSE, 0.9, 1); },
             hex_bytes(UP_100_200)},
            {"tap", [](ControlChannel& c) { return c.tap(100, 200, 270, 600); },
             hex_bytes(DOWN_100_200) + hex_bytes(UP_100_200)},
            {"touch down without waiting",
             [](ControlChannel& c) { return answered_true(c.try_touch_now(ACTION_DOWN, 100, 200, 270, 600)); },
             hex_bytes(DOWN_100_200)},
            {"tap without waiting", [](ControlChannel& c) { return answered_true(c.try_tap_now(100, 200, 270, 600)); },
             hex_bytes(DOWN_100_200) + hex_bytes(UP_100_200)},
            {"scroll", [](ControlChannel& c) { return c.scroll(100, 200, 270, 600, 0.0, -0.5); },
             hex_bytes("03 00 00 00 64 00 00 00 C8 01 0E 02 58 00 00 C0 01 00 00 00 00")},
            {"key press", [](ControlChannel& c) { return c.key_press(4); },
             hex_bytes("00 00 00 00 00 04 00 00 00 00 00 00 00 00 00 01 00 00 00 04 00 00 00 00 00 00 00 00")},
            {"key code release", [](ControlChannel& c) { return c.keycode(3, KEY_ACTION_UP, 1, 2); },
             hex_bytes("00 01 00 00 00 03 00 00 00 01 00 00 00 02")},
            {"text", [](ControlChannel& c) { return c.text("\xC3\xA8"); }, hex_bytes("01 00 00 00 02 C3 A8")},
            {"back or screen on", [](ControlChannel& c) { return c.back_or_screen_on(); }, hex_bytes("04 00")},
            {"panels",
             [](ControlChannel& c) -> core::awaitable<bool> {
                 const bool notifications = co_await c.expand_notification_panel();
                 const bool settings = co_await c.expand_settings_panel();
                 const bool collapse = co_await c.collapse_panels();
                 co_return notifications && settings && collapse;
             },
             hex_bytes("05 06 07")},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            {
                const bool done = co_await c.send(*channel);
                EXPECT_TRUE(done);
            }
            const std::string received = co_await read_exactly(peer, c.expected.size());
            EXPECT_EQ(to_hex(received), to_hex(c.expected));
        }
        EXPECT_TRUE(channel->alive());
    });
}

TEST(ControlChannel, TapStaysWholeBetweenConcurrentWriters) {
    run_loop([](core::Executor ex) -> core::awaitable<void> {
        auto [channel, peer] = co_await connect(ex);
        // Taps and key presses from many tasks at once. A tap's down and up
        // leave in one write under the lock, so no other message can come
        // between them; a key press is two writes and may be split.
        constexpr int taps = 8;
        ControlChannel& c = *channel;
        std::vector<core::Task> tasks;
        for (int i = 0; i < taps; ++i) {
            tasks.push_back(core::Task::spawn(ex, [&c, i]() -> core::awaitable<void> {
                co_await c.tap(i, 0, 270, 600);
            }));
            tasks.push_back(core::Task::spawn(ex, [&c]() -> core::awaitable<void> {
                co_await c.key_press(4);
            }));
        }
        for (auto& t : tasks) {
            co_await t.join(std::chrono::seconds(10));
        }

        std::vector<std::string> messages;
        for (int m = 0; m < taps * 4; ++m) {
            const std::string type = co_await read_exactly(peer, 1);
            const std::size_t size = type[0] == TYPE_INJECT_TOUCH_EVENT ? TOUCH_EVENT_SIZE : KEYCODE_SIZE;
            const std::string rest = co_await read_exactly(peer, size - 1);
            messages.push_back(type + rest);
        }
        int whole_taps = 0;
        for (std::size_t m = 0; m < messages.size(); ++m) {
            if (messages[m][0] != TYPE_INJECT_TOUCH_EVENT || messages[m][1] != ACTION_DOWN) continue;
            CO_ASSERT(m + 1 < messages.size());
            const std::string& next = messages[m + 1];
            EXPECT_EQ(next[0], TYPE_INJECT_TOUCH_EVENT) << "message " << m + 1 << " split a tap";
            EXPECT_EQ(next[1], ACTION_UP);
            EXPECT_EQ(next.substr(10, 4), messages[m].substr(10, 4)) << "up at another x";
            ++whole_taps;
        }
        EXPECT_EQ(whole_taps, taps);
    });
}

TEST(ControlChannel, RefusedValuesWriteNothingAndKeepTheChannelOpen) {
    run_loop([](core::Executor ex) -> core::awaitable<void> {
        auto [channel, peer] = co_await connect(ex);
        const struct {
            const char* name;
            std::function<core::awaitable<bool>(ControlChannel&)> send;
        } refused[] = {
            {"touch zero width", [](ControlChannel& c) { return c.touch(ACTION_DOWN, 1, 1, 0, 600); }},
            {"tap zero height", [](ControlChannel& c) { return c.tap(1, 1, 270, 0); }},
            {"scroll zero width", [](ControlChannel& c) { return c.scroll(1, 1, 0, 600, 0.0, 1.0); }},
            {"tap frame above u16", [](ControlChannel& c) { return c.tap(1, 1, 70000, 600); }},
            {"tap without waiting, zero height",
             [](ControlChannel& c) -> core::awaitable<bool> { co_return c.try_tap_now(1, 1, 270, 0) != false; }},
            {"touch without waiting, beyond i32",
             [](ControlChannel& c) -> core::awaitable<bool> {
                 co_return c.try_touch_now(ACTION_MOVE, 1e12, 1, 270, 600) != false;
             }},
            {"negative key code", [](ControlChannel& c) { return c.key_press(-4); }},
            {"empty text", [](ControlChannel& c) { return c.text(""); }},
            {"position beyond i32", [](ControlChannel& c) { return c.touch(ACTION_MOVE, 1e12, 1, 270, 600); }},
        };
        for (const auto& r : refused) {
            SCOPED_TRACE(r.name);
            {
                const bool done = co_await r.send(*channel);
                EXPECT_FALSE(done);
            }
            EXPECT_TRUE(channel->alive());
        }
        // The next message is the first thing on the wire.
        {
            const bool done = co_await channel->collapse_panels();
            CO_ASSERT(done);
        }
        const std::string received = co_await read_exactly(peer, 1);
        EXPECT_EQ(to_hex(received), "07");
        EXPECT_EQ(peer.available(), 0u);
    });
}

TEST(ControlChannel, ConcurrentWritersNeverInterleave) {
    run_loop([](core::Executor ex) -> core::awaitable<void> {
        auto [channel, peer] = co_await connect(ex);
        // Messages far larger than one socket write, so that without the
        // write lock the writers' bytes would mix.
        constexpr std::size_t text_size = 1 << 20;
        constexpr int writers = 4;
        constexpr int texts_each = 3;
        std::vector<core::Task> tasks;
        int sent = 0;
        ControlChannel& c = *channel;
        for (int w = 0; w < writers; ++w) {
            tasks.push_back(core::Task::spawn(ex, [&c, &sent, w]() -> core::awaitable<void> {
                for (int i = 0; i < texts_each; ++i) {
                    std::string text(text_size, static_cast<char>('a' + w));
                    const bool done = co_await c.text(std::move(text));
                    if (done) ++sent;
                }
            }));
        }
        for (int m = 0; m < writers * texts_each; ++m) {
            const std::string header = co_await read_exactly(peer, 5);
            CO_ASSERT(to_hex(header) == "01 00 10 00 00");
            const std::string body = co_await read_exactly(peer, text_size);
            EXPECT_EQ(body.find_first_not_of(body[0]), std::string::npos) << "message " << m << " is mixed";
        }
        for (auto& t : tasks) {
            co_await t.join(std::chrono::seconds(30));
        }
        EXPECT_EQ(sent, writers * texts_each);
    });
}

TEST(ControlChannel, ClosedChannelRefusesEverySend) {
    run_loop([](core::Executor ex) -> core::awaitable<void> {
        auto [channel, peer] = co_await connect(ex);
        channel->close();
        channel->close();  // a second close is harmless
        EXPECT_FALSE(channel->alive());
        {
            const bool done = co_await channel->tap(1, 1, 10, 10);
            EXPECT_FALSE(done);
        }
        {
            const bool done = co_await channel->text("x");
            EXPECT_FALSE(done);
        }
        {
            const bool done = co_await channel->collapse_panels();
            EXPECT_FALSE(done);
        }
        EXPECT_EQ(channel->try_tap_now(1, 1, 10, 10), std::optional<bool>(false));
        EXPECT_EQ(channel->try_touch_now(ACTION_DOWN, 1, 1, 10, 10), std::optional<bool>(false));
        // The peer sees the end of the stream and no bytes.
        std::string buffer(16, '\0');
        boost::system::error_code ec;
        co_await peer.async_read_some(asio::buffer(buffer), asio::redirect_error(core::use_awaitable, ec));
        EXPECT_EQ(ec, asio::error::eof);
    });
}

TEST(ControlChannel, PeerCloseEndsTheChannel) {
    run_loop([](core::Executor ex) -> core::awaitable<void> {
        const struct {
            const char* name;
            bool reset;  // abortive close (RST) instead of an orderly one (FIN)
        } cases[] = {{"orderly close", false}, {"connection reset", true}};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            auto [channel, peer] = co_await connect(ex);
            {
                const bool done = co_await channel->tap(5, 5, 10, 10);
                CO_ASSERT(done);
            }
            if (c.reset) peer.set_option(asio::socket_base::linger(true, 0));
            peer.close();
            ControlChannel& ch = *channel;
            {
                const bool done = co_await wait_until([&] { return !ch.alive(); });
                EXPECT_TRUE(done);
            }
            {
                const bool done = co_await channel->tap(5, 5, 10, 10);
                EXPECT_FALSE(done);
            }
            {
                const bool done = co_await channel->key_press(4);
                EXPECT_FALSE(done);
            }
            EXPECT_FALSE(channel->alive());
        }
    });
}

// The real server sends device messages (clipboard, acks) on the control
// socket. Left unread they hide its close from alive(), which only peeks;
// the reader drains them, so the close shows and the reader returns.
TEST(ControlChannel, ReaderDrainsDeviceMessagesAndEndsWithThePeersClose) {
    run_loop([](core::Executor ex) -> core::awaitable<void> {
        auto [channel, peer] = co_await connect(ex);
        ControlChannel& ch = *channel;
        bool read_ended = false;
        core::Task reader = core::Task::spawn(ex, [&]() -> core::awaitable<void> {
            co_await ch.read_until_closed();
            read_ended = true;
        });
        // A clipboard device message: type 0, u32 length, the text.
        const std::string clipboard = hex_bytes("00 00 00 00 05 68 65 6C 6C 6F");
        co_await asio::async_write(peer, asio::buffer(clipboard), core::use_awaitable);
        co_await core::sleep(std::chrono::milliseconds(50));
        EXPECT_TRUE(ch.alive()) << "a device message is no close";
        {
            const bool sent = co_await ch.tap(5, 5, 10, 10);
            EXPECT_TRUE(sent);
        }
        co_await asio::async_write(peer, asio::buffer(clipboard), core::use_awaitable);
        peer.close();
        {
            const bool done = co_await wait_until([&] { return read_ended; });
            EXPECT_TRUE(done);
        }
        EXPECT_FALSE(ch.alive());
        {
            const bool sent = co_await ch.tap(5, 5, 10, 10);
            EXPECT_FALSE(sent);
        }
    });
}

TEST(ControlChannel, CancelledReaderLeavesTheChannelOpen) {
    run_loop([](core::Executor ex) -> core::awaitable<void> {
        auto [channel, peer] = co_await connect(ex);
        ControlChannel& ch = *channel;
        core::Task reader = core::Task::spawn(ex, [&]() -> core::awaitable<void> { co_await ch.read_until_closed(); });
        co_await core::sleep(std::chrono::milliseconds(20));
        reader.cancel();
        {
            const bool done = co_await reader.join(std::chrono::seconds(5));
            CO_ASSERT(done);
        }
        EXPECT_TRUE(ch.alive());
        {
            const bool sent = co_await ch.tap(100, 200, 270, 600);
            EXPECT_TRUE(sent);
        }
        const std::string got = co_await read_exactly(peer, 64);
        EXPECT_EQ(to_hex(got), to_hex(hex_bytes(DOWN_100_200) + hex_bytes(UP_100_200)));
        // With no reader left, the channel asks the socket again.
        peer.close();
        {
            const bool done = co_await wait_until([&] { return !ch.alive(); });
            EXPECT_TRUE(done) << "a cancelled reader must not hide the peer's close";
        }
    });
}

TEST(ControlChannel, StalledPeerFailsTheWriteAndClosesTheChannel) {
    run_loop([](core::Executor ex) -> core::awaitable<void> {
        auto [channel, peer] = co_await connect(ex, std::chrono::milliseconds(300));
        // The peer never reads: the socket buffers fill and the write stalls.
        {
            std::string huge(64u << 20, 'x');
            const bool done = co_await channel->text(std::move(huge));
            EXPECT_FALSE(done);
        }
        EXPECT_FALSE(channel->alive());
        {
            const bool done = co_await channel->tap(1, 1, 10, 10);
            EXPECT_FALSE(done);
        }
    });
}

// A message larger than the socket buffers goes out partly in the first
// write and the rest later: the peer must get every byte once, in order, and
// the writer behind it must follow whole.
TEST(ControlChannel, MessageLargerThanTheSocketBuffersArrivesWhole) {
    run_loop([](core::Executor ex) -> core::awaitable<void> {
        auto [channel, peer] = co_await connect(ex);
        std::string text(8u << 20, '\0');
        for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
        const std::size_t expected = 1 + 4 + text.size() + 64;  // type, length, text; then a tap
        std::string received;
        bool read_done = false;
        core::Task reader = core::Task::spawn(ex, [&]() -> core::awaitable<void> {
            std::array<char, 4096> chunk{};
            while (received.size() < expected) {
                const std::size_t n = co_await peer.async_read_some(asio::buffer(chunk), core::use_awaitable);
                received.append(chunk.data(), n);
            }
            read_done = true;
        });
        bool text_sent = false;
        core::Task sender = core::Task::spawn(ex, [&]() -> core::awaitable<void> {
            text_sent = co_await channel->text(text);
        });
        {
            // The text is under way; the tap queues behind it on the write lock.
            const bool started = co_await wait_until([&] { return !received.empty(); });
            CO_ASSERT(started);
        }
        const bool tapped = co_await channel->tap(100, 200, 270, 600);
        EXPECT_TRUE(tapped);
        {
            const bool done = co_await wait_until([&] { return read_done; });
            CO_ASSERT(done);
        }
        EXPECT_TRUE(text_sent);
        CO_ASSERT(received.size() == expected);
        EXPECT_EQ(received[0], '\x01');
        EXPECT_TRUE(received.compare(5, text.size(), text) == 0) << "the text arrived cut or out of order";
        EXPECT_EQ(to_hex(received.substr(5 + text.size(), 32)), to_hex(hex_bytes(DOWN_100_200)));
        EXPECT_EQ(to_hex(received.substr(5 + text.size() + 32)), to_hex(hex_bytes(UP_100_200)));
        EXPECT_TRUE(channel->alive());
    });
}

// A send that must not wait steps aside while another send holds the
// channel: it writes nothing, so the bytes in flight stay whole, and the
// caller can send the usual way behind them.
TEST(ControlChannel, SendWithoutWaitingStepsAsideForASendInProgress) {
    run_loop([](core::Executor ex) -> core::awaitable<void> {
        auto [channel, peer] = co_await connect(ex);
        const std::string text(8u << 20, 't');  // far more than the socket buffers take
        bool text_sent = false;
        core::Task sender = core::Task::spawn(ex, [&]() -> core::awaitable<void> {
            text_sent = co_await channel->text(text);
        });
        {
            const bool started = co_await wait_until([&] { return peer.available() > 0; });
            CO_ASSERT(started);
        }
        EXPECT_EQ(channel->try_tap_now(100, 200, 270, 600), std::nullopt);
        EXPECT_EQ(channel->try_touch_now(ACTION_DOWN, 100, 200, 270, 600), std::nullopt);
        const std::string header = co_await read_exactly(peer, 5);
        EXPECT_EQ(to_hex(header), "01 00 80 00 00");
        const std::string body = co_await read_exactly(peer, text.size());
        EXPECT_TRUE(body == text) << "the text arrived cut or mixed";
        co_await sender.join(std::chrono::seconds(30));
        EXPECT_TRUE(text_sent);
        // Nothing of the refused sends is on the wire; the next send is.
        EXPECT_EQ(channel->try_tap_now(100, 200, 270, 600), std::optional<bool>(true));
        const std::string tap = co_await read_exactly(peer, 64);
        EXPECT_EQ(to_hex(tap), to_hex(hex_bytes(DOWN_100_200) + hex_bytes(UP_100_200)));
        EXPECT_TRUE(channel->alive());
    });
}

// What the socket takes only in part is finished behind the write lock when
// the channel is shared (as a stream session holds it), so a later send
// follows whole; a channel nobody shares cannot be kept alive for that and
// closes instead.
TEST(ControlChannel, SendWithoutWaitingThatTheSocketTakesInPart) {
    const struct {
        const char* name;
        bool shared;
    } cases[] = {{"shared channel", true}, {"unshared channel", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_loop([&c](core::Executor ex) -> core::awaitable<void> {
            auto loop = co_await connect(ex);
            tcp::socket& peer = loop.peer;
            std::shared_ptr<ControlChannel> shared;
            ControlChannel* channel = loop.channel.get();
            if (c.shared) shared = std::move(loop.channel);
            std::string big(8u << 20, '\0');
            for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
            std::vector<std::string> batch{big};
            const std::optional<bool> answer = channel->_try_send_batch_now(std::move(batch));
            if (!c.shared) {
                EXPECT_EQ(answer, std::optional<bool>(false));
                EXPECT_FALSE(channel->alive());
                co_return;
            }
            EXPECT_EQ(answer, std::optional<bool>(true));
            EXPECT_EQ(channel->try_tap_now(100, 200, 270, 600), std::nullopt) << "the rest holds the channel";
            bool tapped = false;
            core::Task tapper = core::Task::spawn(ex, [&]() -> core::awaitable<void> {
                tapped = co_await channel->tap(100, 200, 270, 600);
            });
            const std::string body = co_await read_exactly(peer, big.size());
            EXPECT_TRUE(body == big) << "the batch arrived cut or out of order";
            const std::string tap = co_await read_exactly(peer, 64);
            EXPECT_EQ(to_hex(tap), to_hex(hex_bytes(DOWN_100_200) + hex_bytes(UP_100_200)));
            co_await tapper.join(std::chrono::seconds(30));
            EXPECT_TRUE(tapped);
            EXPECT_TRUE(channel->alive());
        });
    }
}

TEST(ControlChannel, CancelledSenderUnwindsAndClosesTheChannel) {
    run_loop([](core::Executor ex) -> core::awaitable<void> {
        auto [channel, peer] = co_await connect(ex);
        ControlChannel& c = *channel;
        bool returned = false;
        core::Task sender = core::Task::spawn(ex, [&]() -> core::awaitable<void> {
            std::string huge(64u << 20, 'x');
            co_await c.text(std::move(huge));
            returned = true;
        });
        // Wait until the write is under way (bytes reach the peer); it then
        // stalls on the full socket buffers.
        {
            const bool done = co_await wait_until([&] { return peer.available() > 0; });
            CO_ASSERT(done);
        }
        sender.cancel();
        {
            const bool done = co_await sender.join(std::chrono::seconds(10));
            CO_ASSERT(done);
        }
        EXPECT_FALSE(returned) << "the cancellation was swallowed";
        EXPECT_FALSE(sender.error());
        // Half a message may be on the wire: the channel must not go on.
        EXPECT_FALSE(c.alive());
        {
            const bool done = co_await c.collapse_panels();
            EXPECT_FALSE(done);
        }
    });
}

}  // namespace
}  // namespace tessaro::input
