// A phone's presence on the bus: its emulator port listener, the connections
// the adb server holds to it, and the link faults the farm injects
// (unplugged, offline = accepted but never answered, unauthorized). Once adbd
// is in TCP mode ("adb tcpip"), a second listener on the phone's Wi-Fi
// address takes "adb connect"; it stays while the cable is out.
#pragma once

#include "adb/adb_connection.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tessaro::sim {
class Phone;
}

namespace tessaro::sim::adb {

class AdbEndpoint {
public:
    AdbEndpoint(boost::asio::any_io_executor ex, Phone& phone, std::uint16_t port);
    ~AdbEndpoint();

    // Opens the listener on 127.0.0.1:port; the error text on failure.
    std::string plug();
    // Closes the listener and every connection: the phone leaves `adb devices`.
    void unplug();
    bool plugged() const { return acceptor_ != nullptr; }

    // adbd in TCP mode: listens on address:port too (replacing an earlier
    // TCP listener); the error text on failure.
    std::string listen_tcp(const std::string& address, std::uint16_t port);
    // Back to USB only: the TCP listener and its connections end.
    void stop_tcp();
    // "ADDRESS:PORT" while in TCP mode, else empty.
    std::string tcp_address() const;
    // adbd restarting: every connection, USB and TCP, ends; the listeners stay.
    void drop_all_connections();

    // Offline: connections are accepted, the host's CNXN is never answered.
    void set_offline(bool offline);
    // Unauthorized: the host gets AUTH tokens only.
    void set_authorized(bool authorized);
    bool offline() const { return offline_; }
    bool authorized() const { return authorized_; }

    std::uint16_t port() const { return port_; }
    // Connections the adb server holds right now (any state).
    std::size_t connection_count();  // over USB only
    bool online();
    // Connections whose CNXN the phone holds unanswered (offline, unauthorized).
    std::size_t waiting_hosts();
    // "device", "offline", "unauthorized" or "unplugged": what the link is set to.
    std::string link_state() const;

private:
    using Connections = std::vector<std::shared_ptr<AdbConnection>>;
    // Adds each accepted connection to `into` (a member of this endpoint).
    boost::asio::awaitable<void> accept_loop(std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor, Connections& into);
    Admission admission() const;
    void drop_connections();
    void prune();

    boost::asio::any_io_executor ex_;
    Phone& phone_;
    std::uint16_t port_;
    std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
    Connections connections_;
    std::shared_ptr<boost::asio::ip::tcp::acceptor> tcp_acceptor_;
    Connections tcp_connections_;
    bool offline_ = false;
    bool authorized_ = true;
    // Connections keep a pointer to this flag block, not to the endpoint.
    std::shared_ptr<std::pair<bool, bool>> flags_ = std::make_shared<std::pair<bool, bool>>(false, true);
};

}  // namespace tessaro::sim::adb
