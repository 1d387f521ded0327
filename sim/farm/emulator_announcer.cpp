// host:emulator announcements to the adb server.
#include "farm/emulator_announcer.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <charconv>
#include <string>

namespace tessaro::sim {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Accepts only a complete decimal number from 1 to 65535: an empty string, "5037x", "-1", "0" and
// "65536" all give nullopt.
std::optional<std::uint16_t> to_port(std::string_view s) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size() || v == 0 || v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

}  // namespace

// A socket setting that starts with "tcp:" decides alone: if it is malformed the result is the
// default, and the port variable is not consulted. A setting of another form is passed over in
// favour of the port variable.
tcp::endpoint adb_server_endpoint(const char* server_socket_env, const char* server_port_env) {
    tcp::endpoint fallback(asio::ip::address_v4::loopback(), 5037);
    if (server_socket_env && std::string_view(server_socket_env).starts_with("tcp:")) {
        std::string_view rest(server_socket_env);
        rest.remove_prefix(4);  // "HOST:PORT" or "PORT"
        std::string_view host = "127.0.0.1";
        auto colon = rest.rfind(':');
        if (colon != std::string_view::npos) {
            host = rest.substr(0, colon);
            rest = rest.substr(colon + 1);
        }
        auto port = to_port(rest);
        if (!port) return fallback;
        boost::system::error_code ec;
        // make_address only parses numeric addresses and does no name lookup, so "localhost" is
        // handled by hand and other names end in the fallback.
        auto address = host == "localhost" ? asio::ip::address(asio::ip::address_v4::loopback())
                                           : asio::ip::make_address(std::string(host), ec);
        if (ec) return fallback;
        return {address, *port};
    }
    if (server_port_env) {
        if (auto port = to_port(server_port_env)) return {asio::ip::address_v4::loopback(), *port};
    }
    return fallback;
}

std::string emulator_request(std::uint16_t port) {
    // The prefix is the body's length as four hex digits. For port 5571 the body has 14 + 4 = 18
    // characters, so the prefix is 0012.
    auto body = fmt::format("host:emulator:{}", port);
    return fmt::format("{:04x}{}", body.size(), body);
}

asio::awaitable<bool> announce_emulator(asio::any_io_executor ex, tcp::endpoint server, std::uint16_t port) {
    tcp::socket socket(ex);
    boost::system::error_code ec;
    co_await socket.async_connect(server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    // asio::buffer only refers to the text, so it is kept in a local that lives until the write
    // completes.
    auto request = emulator_request(port);
    co_await asio::async_write(socket, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
    // The server sends no reply to this request; closing is the end of it.
    socket.shutdown(tcp::socket::shutdown_send, ec);
    socket.close(ec);
    co_return !ec;
}

}  // namespace tessaro::sim
