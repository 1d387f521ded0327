// Tells an adb server that an emulator-port phone is listening
// (`host:emulator:PORT`), the way the emulator does: the server then connects
// and lists it as emulator-(PORT-1), even after its own scan and retry window.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace tessaro::sim {

// The adb server the adb client would use: ADB_SERVER_SOCKET
// ("tcp:HOST:PORT" or "tcp:PORT"), else ANDROID_ADB_SERVER_PORT, else 5037.
boost::asio::ip::tcp::endpoint adb_server_endpoint(const char* server_socket_env, const char* server_port_env);

// The length-prefixed request, e.g. "0012host:emulator:5571".
std::string emulator_request(std::uint16_t port);

// False when no server answers there.
boost::asio::awaitable<bool> announce_emulator(boost::asio::any_io_executor ex,
                                               boost::asio::ip::tcp::endpoint server, std::uint16_t port);

}  // namespace tessaro::sim
