// A client of the adb server's own socket protocol, for the adb servers of
// other PCs: each request is four hex digits of length and the text, the
// server answers "OKAY" or "FAIL" with a length-prefixed reason. Used for
// the version probe, the pushed device listing and a phone's local sockets.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "core/asio.hpp"
#include "core/timing.hpp"

namespace tessaro::devices {

// Why a request to an adb server failed: the connection, a time limit, or
// the server's "FAIL" with its reason.
struct AdbServerError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct AdbServerEndpoint {
  std::string host;  // an address or a name
  int port = 5037;
};

using TcpSocket = boost::asio::ip::tcp::socket;

// "000chost:version" for "host:version".
std::string adb_request(std::string_view request);

// A connection to the server within `limit`, with TCP_NODELAY and keep-alive
// probes after a few idle seconds (a cable pulled under a pushed listing
// shows as an error within about ten seconds instead of never).
core::awaitable<std::shared_ptr<TcpSocket>> connect_adb_server(AdbServerEndpoint endpoint, core::duration limit);

// Sends one request and waits for "OKAY" within `limit`; throws on "FAIL".
core::awaitable<void> send_adb_request(TcpSocket& socket, std::string request, core::duration limit);

// One length-prefixed message (four hex digits, then the text); no limit:
// the pushed listing waits for changes.
core::awaitable<std::string> read_adb_message(TcpSocket& socket);

// The server's protocol version ("host:version"), e.g. 41.
core::awaitable<int> query_adb_server_version(AdbServerEndpoint endpoint, core::duration limit);

// The text of one "host:devices-l" listing.
core::awaitable<std::string> query_adb_devices(AdbServerEndpoint endpoint, core::duration limit);

// A stream to one of the phone's services ("localabstract:NAME", "shell:…")
// over the server's connection: "host:transport:SERIAL", then the service.
// What flows afterwards is the service's own bytes.
core::awaitable<std::shared_ptr<TcpSocket>> open_phone_service(AdbServerEndpoint endpoint, std::string serial,
                                                               std::string service, core::duration limit);

}  // namespace tessaro::devices
