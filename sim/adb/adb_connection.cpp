// The phone side of one adb server connection.
#include "adb/adb_connection.hpp"

#include "adb/adb_services.hpp"
#include "adb/adb_stream.hpp"
#include "adb/service_request.hpp"
#include "phone/phone.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <random>

namespace tessaro::sim::adb {

namespace asio = boost::asio;

// Members are built in declaration order, so socket_ must stay declared ahead of outbox_ready_,
// which takes its executor from it.
AdbConnection::AdbConnection(asio::ip::tcp::socket socket, Phone& phone, std::function<Admission()> admission)
    : socket_(std::move(socket)), phone_(phone), admission_(std::move(admission)), outbox_ready_(socket_.get_executor()) {
    boost::system::error_code ec;
    // Without it every sync round trip waits for the delayed ACK.
    socket_.set_option(asio::ip::tcp::no_delay(true), ec);
}

asio::awaitable<void> AdbConnection::run() {
    // Holds the connection alive while the coroutine is suspended, even after the endpoint has
    // dropped its own pointer.
    auto self = shared_from_this();
    asio::co_spawn(socket_.get_executor(), write_loop(), asio::detached);
    std::string header_bytes(HEADER_SIZE, '\0');
    while (open_) {
        boost::system::error_code ec;
        co_await asio::async_read(socket_, asio::buffer(header_bytes), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        auto header = decode_header(header_bytes);
        // The length is checked before the payload string is allocated, so a header cannot ask for
        // more than DEVICE_MAX_DATA bytes. Once a header is bad there is no way to find the next
        // message boundary, hence the whole connection ends.
        if (!header || header->data_length > DEVICE_MAX_DATA) break;  // garbage: drop the host
        std::string data(header->data_length, '\0');
        if (header->data_length > 0) {
            co_await asio::async_read(socket_, asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
        }
        handle(*header, std::move(data));
    }
    close();
}

void AdbConnection::close() {
    if (!open_) return;
    // Cleared first: a second close() then returns at once, and send() drops anything a stream
    // tries to queue during the teardown.
    open_ = false;
    online_ = false;
    boost::system::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    // The loop walks a local map, so a forget_stream() call made while streams are being closed
    // cannot invalidate its iterator.
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, stream] : streams) stream->on_remote_close();
    outbox_.clear();
    // Wakes an idle write_loop() so that it sees open_ is false, finishes and releases its
    // reference to the connection.
    outbox_ready_.notify_all();
}

// Never suspends: the message is encoded into its own string, so the caller's view need only last
// for the call. Messages leave in the order of these calls, and after close() they are dropped
// silently.
void AdbConnection::send(std::uint32_t command, std::uint32_t arg0, std::uint32_t arg1, std::string_view data) {
    if (!open_) return;
    outbox_.push_back(encode_message(command, arg0, arg1, data));
    outbox_ready_.notify_all();
}

asio::awaitable<void> AdbConnection::write_loop() {
    auto self = shared_from_this();
    while (open_) {
        if (outbox_.empty()) {
            co_await outbox_ready_.wait();
            continue;
        }
        // Coalesce what is queued into one write.
        std::string batch;
        // The size is tested before each append, so a batch can pass 256 KiB by one message and no
        // message is split. With 200 KiB gathered, a 1 MiB payload still joins the same write.
        while (!outbox_.empty() && batch.size() < 256 * 1024) {
            batch += outbox_.front();
            outbox_.pop_front();
        }
        boost::system::error_code ec;
        // Batch stays in the coroutine frame until the write completes, while new messages gather
        // in outbox_. This is the one place that writes to the socket, which keeps messages from
        // interleaving.
        co_await asio::async_write(socket_, asio::buffer(batch), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            close();
            break;
        }
    }
}

void AdbConnection::forget_stream(std::uint32_t local_id) { streams_.erase(local_id); }

void AdbConnection::send_auth_token() {
    // Seeded once per thread, on first use, rather than for each token.
    thread_local std::mt19937 rng{std::random_device{}()};
    std::string token(20, '\0');
    for (auto& c : token) c = static_cast<char>(rng() & 0xff);
    send(A_AUTH, AUTH_TOKEN, 0, token);
}

void AdbConnection::answer_cnxn() {
    switch (admission_()) {
    case Admission::Accept:
        online_ = true;
        // The lower version wins: a host announcing 0x01000000 gets that back, a newer one gets
        // 0x01000001.
        send(A_CNXN, std::min(host_version_, PROTOCOL_VERSION), DEVICE_MAX_DATA,
             device_banner(phone_.profile.product, phone_.profile.model, phone_.profile.device));
        break;
    case Admission::Challenge:
        send_auth_token();
        break;
    case Admission::Silent:
        break;
    }
}

void AdbConnection::readmit() {
    // Admission is tested here as well as in answer_cnxn(), so a phone that is still unauthorized
    // does not send the host an extra token.
    if (open_ && host_cnxn_seen_ && !online_ && admission_() == Admission::Accept) answer_cnxn();
}

void AdbConnection::handle(const MessageHeader& h, std::string data) {
    switch (h.command) {
    case A_CNXN:
        host_cnxn_seen_ = true;
        host_version_ = h.arg0;
        // The lower bound matters to AdbStream::write(): with a limit of 0 it would cut empty
        // chunks and never advance. A host offering 100 gets 256, one offering 4 MiB gets 1 MiB.
        max_payload_ = std::clamp<std::uint32_t>(h.arg1, 256, DEVICE_MAX_DATA);
        // A repeated CNXN restarts the handshake, and A_OPEN is ignored until the phone admits the
        // host again.
        online_ = false;
        answer_cnxn();
        break;
    case A_AUTH:
        if (online_) break;
        // A signature we cannot check: admit if the phone is authorized by now,
        // otherwise ask again. The public key asks the user, who never answers.
        if (h.arg0 == AUTH_SIGNATURE) {
            // Silent matches neither branch, so an offline phone sends nothing here either.
            if (admission_() == Admission::Accept) answer_cnxn();
            else if (admission_() == Admission::Challenge) send_auth_token();
        } else if (h.arg0 == AUTH_RSAPUBLICKEY && admission_() == Admission::Accept) {
            answer_cnxn();
        }
        break;
    case A_OPEN:
        if (online_) open_stream(h.arg0, data);
        break;
    case A_OKAY:
        // In messages from the host arg1 is the phone's stream id and arg0 the host's; replies
        // swap them. An OKAY for a stream already gone is ignored.
        if (auto it = streams_.find(h.arg1); it != streams_.end()) it->second->on_ack();
        break;
    case A_WRTE:
        if (auto it = streams_.find(h.arg1); it != streams_.end()) {
            // Acknowledged on receipt, not when the service reads it, so the host may send its
            // next WRTE while earlier data still waits in the stream.
            send(A_OKAY, h.arg1, h.arg0);
            it->second->on_data(std::move(data));
        } else {
            send(A_CLSE, 0, h.arg0);
        }
        break;
    case A_CLSE:
        if (auto it = streams_.find(h.arg1); it != streams_.end()) {
            // This copy keeps the stream alive past the erase. A CLSE for an unknown id gets no
            // reply, so the host's answer to our own CLSE does not start another round.
            auto stream = it->second;
            streams_.erase(it);
            send(A_CLSE, h.arg1, h.arg0);
            stream->on_remote_close();
        }
        break;
    default:
        break;  // SYNC, STLS: not used by these phones
    }
}

void AdbConnection::open_stream(std::uint32_t remote_id, std::string_view service) {
    auto request = parse_service(service);
    // A localabstract socket nobody listens on refuses the connection.
    if (!request || (request->kind == ServiceKind::LocalAbstract && !phone_.localabstract.contains(request->argument))) {
        send(A_CLSE, 0, remote_id);
        return;
    }
    // Ids start at 1, which leaves 0 to mean "no stream" in the refusals above.
    auto local_id = next_local_id_++;
    auto stream = std::make_shared<AdbStream>(shared_from_this(), local_id, remote_id);
    streams_[local_id] = stream;
    // Queued before the service starts, so the host learns local_id before the first WRTE that
    // carries it.
    send(A_OKAY, local_id, remote_id);
    asio::co_spawn(socket_.get_executor(), run_service(phone_, std::move(*request), stream), asio::detached);
}

}  // namespace tessaro::sim::adb
