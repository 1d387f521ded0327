// Sends take the write lock, write every byte of the message or batch with
// one gathered write, and turn any socket failure into a closed channel.
#include "input/control_channel.hpp"

#include <array>
#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

namespace tessaro::input {

namespace asio = boost::asio;

ControlChannel::ControlChannel(std::string serial, Socket socket, duration write_limit)
    : serial_(std::move(serial)),
      socket_(std::move(socket)),
      write_timer_(socket_.get_executor()),
      write_limit_(write_limit) {
    // alive() peeks at the socket to see the peer's close; it must not block.
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
    // Input is many small writes and the server never answers them: with
    // Nagle on, a write behind an unacknowledged one waits for the peer's
    // delayed ACK (tens of milliseconds on Linux).
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
}

ControlChannel::~ControlChannel() { close(); }

bool ControlChannel::peer_closed() const {
    if (!socket_.is_open()) return true;
    // While read_until_closed() runs, the peer's close reaches it and it
    // closes the channel: nothing to ask the socket, which spares a system
    // call on every input event of every phone.
    if (reading_) return false;
    // Without a reader: a readable end of stream or an error means the
    // connection is gone. Peeking consumes nothing, and the socket is
    // non-blocking, so this never waits.
    std::array<char, 1> probe{};
    boost::system::error_code ec;
    auto& socket = const_cast<Socket&>(socket_);
    socket.receive(asio::buffer(probe), Socket::message_peek, ec);
    return ec && ec != asio::error::would_block && ec != asio::error::try_again && ec != asio::error::interrupted;
}

bool ControlChannel::alive() const { return !closed_ && !peer_closed(); }

void ControlChannel::close() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    write_timer_.cancel();
    socket_.shutdown(Socket::shutdown_both, ignored);
    socket_.close(ignored);
}

core::awaitable<void> ControlChannel::read_until_closed() {
    // The channel may go away with its owner while the read is pending.
    std::weak_ptr<char> token = lifetime_;
    std::array<char, 512> discard{};
    boost::system::error_code ec;
    reading_ = true;
    while (!closed_ && !ec) {
        co_await socket_.async_read_some(asio::buffer(discard), asio::redirect_error(core::use_awaitable, ec));
        if (token.expired()) co_return;
    }
    reading_ = false;
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (ec == asio::error::operation_aborted && state.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(ec);
    close();
}

core::awaitable<bool> ControlChannel::_send(std::string message) {
    std::vector<std::string> batch;
    batch.push_back(std::move(message));
    co_return co_await _send_batch(std::move(batch));
}

std::optional<std::size_t> ControlChannel::write_without_waiting(const std::vector<std::string>& messages) {
    if (peer_closed()) {
        close();
        return std::nullopt;
    }
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(messages.size());
    for (const std::string& m : messages) buffers.push_back(asio::buffer(m));
    // Input is a few dozen bytes into a socket buffer that is nearly always
    // empty: it goes out in this call (the socket is non-blocking), with no
    // write timer to arm and cancel and no turn of the loop before the next
    // phone of a broadcast. Only what did not fit waits, under the limit.
    boost::system::error_code ec;
    const std::size_t written = socket_.write_some(buffers, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return 0;
    if (ec) {
        close();
        return std::nullopt;
    }
    return written;
}

core::awaitable<bool> ControlChannel::_send_batch(std::vector<std::string> messages) {
    if (closed_) co_return false;
    auto guard = co_await write_lock_.lock();
    // The channel may have closed while this writer waited for the lock.
    if (closed_) co_return false;
    const std::optional<std::size_t> written = write_without_waiting(messages);
    if (!written) co_return false;
    const bool sent = co_await write_rest(messages, *written);
    co_return sent;
}

std::optional<bool> ControlChannel::_try_send_batch_now(std::vector<std::string> messages) {
    if (closed_) return false;
    std::optional<core::AsyncMutex::Guard> guard = write_lock_.try_lock();
    if (!guard) return std::nullopt;  // behind the send that holds it
    const std::optional<std::size_t> written = write_without_waiting(messages);
    if (!written) return false;
    std::size_t total = 0;
    for (const std::string& m : messages) total += m.size();
    if (*written == total) return true;
    if (*written == 0) return std::nullopt;
    std::shared_ptr<ControlChannel> self = weak_from_this().lock();
    if (!self) {
        close();
        return false;
    }
    auto executor = socket_.get_executor();
    asio::co_spawn(executor, finish_in_background(std::move(self), std::move(*guard), std::move(messages), *written),
                   asio::detached);
    return true;
}

core::awaitable<void> ControlChannel::finish_in_background(std::shared_ptr<ControlChannel> self,
                                                           [[maybe_unused]] core::AsyncMutex::Guard guard,
                                                           std::vector<std::string> messages, std::size_t written) {
    // Holds the write lock (`guard`) until the rest is out; a failure closes
    // the channel, and nobody waits for the answer.
    co_await self->write_rest(messages, written);
}

core::awaitable<bool> ControlChannel::write_rest(const std::vector<std::string>& messages, std::size_t written) {
    // Drop what went out; a buffer may be cut in the middle.
    std::size_t skip = written;
    std::vector<asio::const_buffer> rest;
    for (const std::string& m : messages) {
        if (skip >= m.size()) {
            skip -= m.size();
            continue;
        }
        rest.push_back(asio::buffer(m) + skip);
        skip = 0;
    }
    if (rest.empty()) co_return true;

    const std::uint64_t generation = ++write_generation_;
    write_timer_.expires_after(write_limit_);
    // The token tells an expiry that arrives after the channel is gone.
    std::weak_ptr<char> token = lifetime_;
    write_timer_.async_wait([this, token, generation](const boost::system::error_code& ec) {
        if (ec || token.expired() || generation != write_generation_) return;
        boost::system::error_code ignored;
        socket_.cancel(ignored);
    });

    boost::system::error_code ec;
    co_await asio::async_write(socket_, rest, asio::redirect_error(core::use_awaitable, ec));
    ++write_generation_;  // an expiry already queued now belongs to nobody
    write_timer_.cancel();

    if (!ec) co_return true;
    // Whatever cut the write (a socket error, the write limit, close(), or
    // the caller's cancellation), part of a message may be on the wire: the
    // byte stream is no longer in step with the server, so the channel ends.
    close();
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    const auto cancelled = state.cancelled();
    if (ec == asio::error::operation_aborted && cancelled != asio::cancellation_type::none)
        throw boost::system::system_error(ec);
    co_return false;
}

// Callers name the encoded message before awaiting this: g++ 12 mishandles
// temporaries inside a co_await expression.
core::awaitable<bool> ControlChannel::send_encoded(EncodedMessage message) {
    // A value that does not fit its field leaves the channel open.
    if (!message) co_return false;
    co_return co_await _send(std::move(message.bytes));
}

core::awaitable<bool> ControlChannel::touch(int action, double x, double y, std::int64_t width, std::int64_t height,
                                            std::uint64_t pointer_id, double pressure, std::int64_t buttons) {
    EncodedMessage message = encode_touch(action, x, y, width, height, pointer_id, pressure, buttons);
    co_return co_await send_encoded(std::move(message));
}

std::optional<std::vector<std::string>> ControlChannel::tap_messages(double x, double y, std::int64_t width,
                                                                     std::int64_t height, std::uint64_t pointer_id) {
    EncodedMessage down = encode_touch(ACTION_DOWN, x, y, width, height, pointer_id, 1.0, BUTTON_PRIMARY);
    EncodedMessage up = encode_touch(ACTION_UP, x, y, width, height, pointer_id, 0.0, 0);
    if (!down || !up) return std::nullopt;
    std::vector<std::string> batch;
    batch.push_back(std::move(down.bytes));
    batch.push_back(std::move(up.bytes));
    return batch;
}

core::awaitable<bool> ControlChannel::tap(double x, double y, std::int64_t width, std::int64_t height,
                                          std::uint64_t pointer_id) {
    std::optional<std::vector<std::string>> batch = tap_messages(x, y, width, height, pointer_id);
    if (!batch) co_return false;
    co_return co_await _send_batch(std::move(*batch));
}

std::optional<bool> ControlChannel::try_touch_now(int action, double x, double y, std::int64_t width,
                                                  std::int64_t height, std::uint64_t pointer_id, double pressure,
                                                  std::int64_t buttons) {
    EncodedMessage message = encode_touch(action, x, y, width, height, pointer_id, pressure, buttons);
    if (!message) return false;
    std::vector<std::string> batch;
    batch.push_back(std::move(message.bytes));
    return _try_send_batch_now(std::move(batch));
}

std::optional<bool> ControlChannel::try_tap_now(double x, double y, std::int64_t width, std::int64_t height,
                                                std::uint64_t pointer_id) {
    std::optional<std::vector<std::string>> batch = tap_messages(x, y, width, height, pointer_id);
    if (!batch) return false;
    return _try_send_batch_now(std::move(*batch));
}

core::awaitable<bool> ControlChannel::scroll(double x, double y, std::int64_t width, std::int64_t height,
                                             double hscroll, double vscroll, std::int64_t buttons) {
    EncodedMessage message = encode_scroll(x, y, width, height, hscroll, vscroll, buttons);
    co_return co_await send_encoded(std::move(message));
}

core::awaitable<bool> ControlChannel::keycode(std::int64_t code, int action, std::int64_t repeat,
                                              std::int64_t metastate) {
    EncodedMessage message = encode_keycode(code, action, repeat, metastate);
    co_return co_await send_encoded(std::move(message));
}

core::awaitable<bool> ControlChannel::key_press(std::int64_t code, std::int64_t metastate) {
    EncodedMessage press = encode_keycode(code, KEY_ACTION_DOWN, 0, metastate);
    const bool pressed = co_await send_encoded(std::move(press));
    if (!pressed) co_return false;
    EncodedMessage release = encode_keycode(code, KEY_ACTION_UP, 0, metastate);
    co_return co_await send_encoded(std::move(release));
}

core::awaitable<bool> ControlChannel::text(std::string utf8_text) {
    EncodedMessage message = encode_text(utf8_text);
    co_return co_await send_encoded(std::move(message));
}

core::awaitable<bool> ControlChannel::back_or_screen_on(int action) {
    EncodedMessage message = encode_back_or_screen_on(action);
    co_return co_await send_encoded(std::move(message));
}

core::awaitable<bool> ControlChannel::expand_notification_panel() {
    EncodedMessage message = encode_expand_notification_panel();
    co_return co_await send_encoded(std::move(message));
}

core::awaitable<bool> ControlChannel::expand_settings_panel() {
    EncodedMessage message = encode_expand_settings_panel();
    co_return co_await send_encoded(std::move(message));
}

core::awaitable<bool> ControlChannel::collapse_panels() {
    EncodedMessage message = encode_collapse_panels();
    co_return co_await send_encoded(std::move(message));
}

}  // namespace tessaro::input
