// One TCP connection from the adb server to a phone: the CNXN/AUTH handshake,
// the multiplexed streams and a single writer that keeps messages whole.
// Lives on its phone's thread; the endpoint owns it.
#pragma once

#include "adb/adb_message.hpp"
#include "adb/notifier.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace tessaro::sim {
class Phone;
}

namespace tessaro::sim::adb {

class AdbStream;

// How the phone answers the host's CNXN right now.
enum class Admission {
    Accept,     // CNXN back: "device"
    Silent,     // never answer: "offline"
    Challenge,  // AUTH tokens only: "unauthorized"
};

class AdbConnection : public std::enable_shared_from_this<AdbConnection> {
public:
    AdbConnection(boost::asio::ip::tcp::socket socket, Phone& phone, std::function<Admission()> admission);

    // Reads and dispatches until the socket closes or close() is called.
    boost::asio::awaitable<void> run();
    void close();
    bool is_open() const { return open_; }
    // The host sent CNXN and the phone answered it.
    bool online() const { return online_; }
    bool waiting_for_admission() const { return open_ && host_cnxn_seen_ && !online_; }
    // Answers a waiting host CNXN once the phone admits it (after authorize/online).
    void readmit();

    // Queues one message for the writer.
    void send(std::uint32_t command, std::uint32_t arg0, std::uint32_t arg1, std::string_view data = {});
    std::uint32_t max_payload() const { return max_payload_; }
    boost::asio::any_io_executor executor() { return socket_.get_executor(); }
    void forget_stream(std::uint32_t local_id);

private:
    boost::asio::awaitable<void> write_loop();
    void handle(const MessageHeader& header, std::string data);
    void answer_cnxn();
    void open_stream(std::uint32_t remote_id, std::string_view service);
    void send_auth_token();

    boost::asio::ip::tcp::socket socket_;
    Phone& phone_;
    std::function<Admission()> admission_;
    std::deque<std::string> outbox_;
    Notifier outbox_ready_;
    bool open_ = true;
    bool host_cnxn_seen_ = false;
    bool online_ = false;
    std::uint32_t host_version_ = PROTOCOL_VERSION;
    std::uint32_t max_payload_ = 4096;
    std::uint32_t next_local_id_ = 1;
    std::map<std::uint32_t, std::shared_ptr<AdbStream>> streams_;
};

}  // namespace tessaro::sim::adb
