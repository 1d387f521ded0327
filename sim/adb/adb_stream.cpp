// ADB stream flow control: one WRTE in flight per direction.
#include "adb/adb_stream.hpp"

#include "adb/adb_connection.hpp"

#include <algorithm>

namespace tessaro::sim::adb {

AdbStream::AdbStream(std::shared_ptr<AdbConnection> connection, std::uint32_t local_id, std::uint32_t remote_id)
    : connection_(std::move(connection)),
      local_id_(local_id),
      remote_id_(remote_id),
      readable_(connection_->executor()),
      writable_(connection_->executor()) {}

awaitable<std::optional<std::string>> AdbStream::read() {
    auto self = shared_from_this();
    while (incoming_.empty() && !closed_) co_await readable_.wait();
    // Data queued before a close is still delivered; nullopt comes only once the stream is closed
    // and the queue is empty.
    if (incoming_.empty()) co_return std::nullopt;
    std::string chunk = std::move(incoming_.front());
    incoming_.pop_front();
    co_return chunk;
}

awaitable<bool> AdbStream::write(std::string_view data) {
    auto self = shared_from_this();
    // Keep the bytes: the caller's view may not outlive the first suspension.
    std::string bytes(data);
    while (writing_ && !closed_) co_await writable_.wait();
    if (closed_) co_return false;
    // Claimed with no suspension after the check above, so two writers cannot both get through.
    writing_ = true;
    std::size_t pos = 0;
    bool ok = true;
    // The body runs at least once, so an empty write still sends one empty WRTE and waits for its
    // OKAY.
    do {
        if (closed_ || !connection_) {
            ok = false;
            break;
        }
        // With a max payload of 262144, 600000 bytes go out as 262144, 262144 and 75712.
        auto n = std::min<std::size_t>(bytes.size() - pos, connection_->max_payload());
        ack_pending_ = true;
        connection_->send(A_WRTE, local_id_, remote_id_, std::string_view(bytes).substr(pos, n));
        pos += n;
        while (ack_pending_ && !closed_) co_await writable_.wait();
        // Still pending means a close ended the wait, so the result is false even though the host
        // may have received the chunk.
        if (ack_pending_) ok = false;
    } while (pos < bytes.size());
    writing_ = false;
    writable_.notify_all();
    co_return ok;
}

void AdbStream::close() {
    if (closed_) return;
    closed_ = true;
    if (connection_) {
        connection_->send(A_CLSE, local_id_, remote_id_);
        // Drops the map's reference, so the caller must hold its own for the lines that follow.
        connection_->forget_stream(local_id_);
        connection_.reset();
    }
    readable_.notify_all();
    writable_.notify_all();
}

void AdbStream::on_data(std::string data) {
    if (closed_) return;
    incoming_.push_back(std::move(data));
    readable_.notify_all();
}

void AdbStream::on_ack() {
    ack_pending_ = false;
    writable_.notify_all();
}

// Sends no CLSE: the connection has either replied already or is shutting down.
void AdbStream::on_remote_close() {
    closed_ = true;
    connection_.reset();
    readable_.notify_all();
    writable_.notify_all();
}

}  // namespace tessaro::sim::adb
