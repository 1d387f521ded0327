// The PC side of one phone's scrcpy control socket: input events become
// control messages written under a per-channel lock. What the server sends
// back (device messages) is read only to notice the server closing its end.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/async_mutex.hpp"
#include "core/asio.hpp"
#include "input/control_messages.hpp"

namespace tessaro::input {

// Open from construction until close() or the first socket failure; never
// reopens (the stream session builds a new channel on a new connection).
//
// Every send returns true when its bytes were written, false when nothing
// was sent, a value did not fit its field, or the socket failed; it never
// throws, except that a cancelled caller's cancellation passes through.
// A send cut by cancellation or by the write limit may have left half a
// message on the socket, so it closes the channel.
//
// Keep the channel alive (it is shared) until every send on it has returned.
// All calls belong on the service loop's thread.
class ControlChannel : public std::enable_shared_from_this<ControlChannel> {
public:
    using Socket = boost::asio::ip::tcp::socket;
    using duration = std::chrono::steady_clock::duration;

    // A write that has not finished after this long means a stalled peer.
    static constexpr duration DEFAULT_WRITE_LIMIT = std::chrono::seconds(5);

    ControlChannel(std::string serial, Socket socket, duration write_limit = DEFAULT_WRITE_LIMIT);
    ~ControlChannel();
    ControlChannel(const ControlChannel&) = delete;
    ControlChannel& operator=(const ControlChannel&) = delete;

    const std::string& serial() const { return serial_; }

    // False once closed, and as soon as the peer has closed its side.
    bool alive() const;

    core::awaitable<bool> touch(int action, double x, double y, std::int64_t width, std::int64_t height,
                                std::uint64_t pointer_id = POINTER_ID_MOUSE, double pressure = 1.0,
                                std::int64_t buttons = BUTTON_PRIMARY);
    // Down and up at the same point in one write.
    core::awaitable<bool> tap(double x, double y, std::int64_t width, std::int64_t height,
                              std::uint64_t pointer_id = POINTER_ID_MOUSE);
    core::awaitable<bool> scroll(double x, double y, std::int64_t width, std::int64_t height, double hscroll = 0.0,
                                 double vscroll = 0.0, std::int64_t buttons = 0);
    core::awaitable<bool> keycode(std::int64_t code, int action = KEY_ACTION_DOWN, std::int64_t repeat = 0,
                                  std::int64_t metastate = 0);
    // Press, then release as a second write; no release when the press failed.
    core::awaitable<bool> key_press(std::int64_t code, std::int64_t metastate = 0);
    core::awaitable<bool> text(std::string utf8_text);
    core::awaitable<bool> back_or_screen_on(int action = KEY_ACTION_DOWN);
    core::awaitable<bool> expand_notification_panel();
    core::awaitable<bool> expand_settings_panel();
    core::awaitable<bool> collapse_panels();

    // Reads and discards what the server sends (clipboard and ack device
    // messages, which nothing here uses) until the server closes its end or
    // the socket fails, then closes the channel. The server never takes a
    // second control socket, so the end of this read is the end of the
    // channel. Returns when the channel is closed; a cancelled caller's
    // cancellation passes through and leaves the channel open.
    core::awaitable<void> read_until_closed();

    // Closes the socket at once (a write in progress fails and returns
    // false); does nothing when already closed. Errors are ignored.
    void close();

    // The same sends done inside the call, for a caller that must not wait
    // (a broadcast queues a hundred phones in one turn of the loop): true
    // or false as the awaitable send would answer; nothing when the send
    // would have to wait (another send holds the channel, or the socket
    // buffer is full) and nothing was written, so that the caller sends
    // the usual way. When the socket takes only part of the bytes, a task
    // that holds the channel's write lock writes the rest, under the write
    // limit; a channel not owned by a shared_ptr closes instead, its stream
    // cut mid-message.
    std::optional<bool> try_touch_now(int action, double x, double y, std::int64_t width, std::int64_t height,
                                      std::uint64_t pointer_id = POINTER_ID_MOUSE, double pressure = 1.0,
                                      std::int64_t buttons = BUTTON_PRIMARY);
    std::optional<bool> try_tap_now(double x, double y, std::int64_t width, std::int64_t height,
                                    std::uint64_t pointer_id = POINTER_ID_MOUSE);

    // One message, or several kept contiguous, written with one flush.
    core::awaitable<bool> _send(std::string message);
    core::awaitable<bool> _send_batch(std::vector<std::string> messages);
    std::optional<bool> _try_send_batch_now(std::vector<std::string> messages);

private:
    // A tap's down and up at one point, kept contiguous; nothing when a value
    // does not fit its field.
    static std::optional<std::vector<std::string>> tap_messages(double x, double y, std::int64_t width,
                                                                std::int64_t height, std::uint64_t pointer_id);
    core::awaitable<bool> send_encoded(EncodedMessage message);
    // The checks and the one non-blocking gathered write every send starts
    // with: the bytes written, or nothing when the channel is (now) closed.
    std::optional<std::size_t> write_without_waiting(const std::vector<std::string>& messages);
    // Writes what the first write left, under the write limit; the caller
    // holds the write lock.
    core::awaitable<bool> write_rest(const std::vector<std::string>& messages, std::size_t written);
    static core::awaitable<void> finish_in_background(std::shared_ptr<ControlChannel> self,
                                                      [[maybe_unused]] core::AsyncMutex::Guard guard,
                                                      std::vector<std::string> messages, std::size_t written);
    bool peer_closed() const;

    std::string serial_;
    // Kept (closed) after close(): a write still in flight refers to it.
    Socket socket_;
    // Cuts a write to a peer that stopped reading; the generation tells a
    // stale expiry of an earlier write from the current one.
    boost::asio::steady_timer write_timer_;
    duration write_limit_;
    std::uint64_t write_generation_ = 0;
    std::shared_ptr<char> lifetime_ = std::make_shared<char>();
    core::AsyncMutex write_lock_;
    bool closed_ = false;
    // A read_until_closed() is waiting on the socket and will see its end.
    bool reading_ = false;
};

}  // namespace tessaro::input
