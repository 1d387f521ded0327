// Emulator-port listener and link faults of one phone.
#include "adb/adb_endpoint.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace tessaro::sim::adb {

namespace asio = boost::asio;
using asio::ip::tcp;

AdbEndpoint::AdbEndpoint(asio::any_io_executor ex, Phone& phone, std::uint16_t port)
    : ex_(std::move(ex)), phone_(phone), port_(port) {}

AdbEndpoint::~AdbEndpoint() {
    unplug();
    stop_tcp();
}

std::string AdbEndpoint::plug() {
    if (acceptor_) return {};
    auto acceptor = std::make_shared<tcp::acceptor>(ex_);
    boost::system::error_code ec;
    tcp::endpoint where(asio::ip::address_v4::loopback(), port_);
    acceptor->open(where.protocol(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(where, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return "127.0.0.1:" + std::to_string(port_) + ": " + ec.message();
    // Port 0 (tests) takes a free port and keeps it for later plugs.
    port_ = acceptor->local_endpoint(ec).port();
    acceptor_ = acceptor;
    asio::co_spawn(ex_, accept_loop(acceptor, connections_), asio::detached);
    return {};
}

std::string AdbEndpoint::listen_tcp(const std::string& address, std::uint16_t port) {
    stop_tcp();
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(address, ec);
    if (ec) return address + ": " + ec.message();
    auto acceptor = std::make_shared<tcp::acceptor>(ex_);
    tcp::endpoint where(ip, port);
    acceptor->open(where.protocol(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(where, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return address + ":" + std::to_string(port) + ": " + ec.message();
    tcp_acceptor_ = acceptor;
    asio::co_spawn(ex_, accept_loop(acceptor, tcp_connections_), asio::detached);
    return {};
}

void AdbEndpoint::stop_tcp() {
    if (tcp_acceptor_) {
        boost::system::error_code ec;
        tcp_acceptor_->close(ec);
        tcp_acceptor_.reset();
    }
    auto connections = std::move(tcp_connections_);
    tcp_connections_.clear();
    for (auto& c : connections) c->close();
}

std::string AdbEndpoint::tcp_address() const {
    if (!tcp_acceptor_) return {};
    boost::system::error_code ec;
    auto where = tcp_acceptor_->local_endpoint(ec);
    return ec ? std::string() : where.address().to_string() + ":" + std::to_string(where.port());
}

void AdbEndpoint::drop_all_connections() {
    drop_connections();
    auto connections = std::move(tcp_connections_);
    tcp_connections_.clear();
    for (auto& c : connections) c->close();
}

void AdbEndpoint::unplug() {
    if (acceptor_) {
        boost::system::error_code ec;
        acceptor_->close(ec);
        acceptor_.reset();
    }
    drop_connections();
}

void AdbEndpoint::drop_connections() {
    // Closing works on a local list, so connections_ is already empty if anything looks at it
    // meanwhile.
    auto connections = std::move(connections_);
    connections_.clear();
    for (auto& c : connections) c->close();
}

// A connection that ends by itself stays in the list until the next prune, so the counting methods
// call this first.
void AdbEndpoint::prune() {
    std::erase_if(connections_, [](const auto& c) { return !c->is_open(); });
}

asio::awaitable<void> AdbEndpoint::accept_loop(std::shared_ptr<tcp::acceptor> acceptor, Connections& into) {
    for (;;) {
        boost::system::error_code ec;
        tcp::socket socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (!acceptor->is_open()) co_return;  // unplugged; the endpoint may be gone
        if (ec) continue;
        auto flags = flags_;
        auto connection = std::make_shared<AdbConnection>(std::move(socket), phone_, [flags] {
            if (flags->first) return Admission::Silent;
            if (!flags->second) return Admission::Challenge;
            return Admission::Accept;
        });
        std::erase_if(into, [](const auto& c) { return !c->is_open(); });
        into.push_back(connection);
        asio::co_spawn(ex_, connection->run(), asio::detached);
    }
}

Admission AdbEndpoint::admission() const {
    if (offline_) return Admission::Silent;
    if (!authorized_) return Admission::Challenge;
    return Admission::Accept;
}

void AdbEndpoint::set_offline(bool offline) {
    if (offline == offline_) return;
    offline_ = offline;
    // The mirror must be updated before readmit() runs, because connections decide from flags_,
    // not from offline_.
    flags_->first = offline;
    if (offline) {
        // The host only notices when it reconnects and gets no answer.
        drop_connections();
    } else {
        // Hosts that connected during the fault may have a CNXN waiting; readmit() answers it only
        // if the phone is authorized too.
        for (auto& c : connections_) c->readmit();
    }
}

void AdbEndpoint::set_authorized(bool authorized) {
    if (authorized == authorized_) return;
    authorized_ = authorized;
    flags_->second = authorized;
    if (!authorized) {
        // Admission is consulted only during the handshake, so a connection already online would
        // keep working if it were not dropped.
        drop_connections();
    } else {
        // A CNXN after the tokens admits the waiting host.
        for (auto& c : connections_) c->readmit();
    }
}

std::size_t AdbEndpoint::connection_count() {
    prune();
    return connections_.size();
}

bool AdbEndpoint::online() {
    prune();
    return std::any_of(connections_.begin(), connections_.end(), [](const auto& c) { return c->online(); });
}

std::size_t AdbEndpoint::waiting_hosts() {
    prune();
    return static_cast<std::size_t>(std::count_if(connections_.begin(), connections_.end(),
                                                  [](const auto& c) { return c->waiting_for_admission(); }));
}

// Reports the configured state, not the traffic: "device" is returned even with no host connected,
// and a phone both offline and unauthorized reports "offline".
std::string AdbEndpoint::link_state() const {
    if (!acceptor_) return "unplugged";
    return std::string(admission() == Admission::Silent ? "offline"
                       : admission() == Admission::Challenge ? "unauthorized"
                                                            : "device");
}

}  // namespace tessaro::sim::adb
