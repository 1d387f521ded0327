// The adb server's socket protocol; see adb_server_client.hpp.
#include "devices/adb_server_client.hpp"

#include <array>
#include <charconv>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>


namespace tessaro::devices {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string adb_request(std::string_view request) { return fmt::format("{:04x}{}", request.size(), request); }

namespace {

template <class T>
core::awaitable<T> limited(core::awaitable<T> op, core::duration limit, const char* what) {
  auto value = co_await core::with_timeout(std::move(op), limit);
  if (!value) throw AdbServerError(fmt::format("nessuna risposta del server adb ({})", what));
  co_return std::move(*value);
}

core::awaitable<std::string> read_exactly(TcpSocket& socket, std::size_t size) {
  std::string data(size, '\0');
  if (size == 0) co_return data;
  boost::system::error_code ec;
  co_await asio::async_read(socket, asio::buffer(data), asio::redirect_error(core::use_awaitable, ec));
  if (ec) throw AdbServerError(ec == asio::error::eof ? "connessione chiusa dal server adb" : ec.message());
  co_return data;
}

std::size_t hex_length(const std::string& text) {
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n, 16);
  if (ec != std::errc() || end != text.data() + text.size()) throw AdbServerError("risposta del server adb non valida");
  return n;
}

core::awaitable<void> read_status(TcpSocket& socket) {
  const std::string status = co_await read_exactly(socket, 4);
  if (status == "OKAY") co_return;
  if (status != "FAIL") throw AdbServerError("risposta del server adb non valida");
  const std::string reason = co_await read_adb_message(socket);
  throw AdbServerError(reason.empty() ? "rifiutato dal server adb" : reason);
}

// Each option only where the platform has it, failures ignored.
void enable_keep_alive(TcpSocket& socket) {
  boost::system::error_code ec;
  socket.set_option(asio::socket_base::keep_alive(true), ec);
#if defined(TCP_KEEPIDLE)
  socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>(3), ec);
#endif
#if defined(TCP_KEEPINTVL)
  socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>(1), ec);
#endif
#if defined(TCP_KEEPCNT)
  socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPCNT>(4), ec);
#endif
}

core::awaitable<std::shared_ptr<TcpSocket>> connect_op(AdbServerEndpoint endpoint) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  boost::system::error_code ec;
  auto found = co_await resolver.async_resolve(endpoint.host, std::to_string(endpoint.port),
                                               asio::redirect_error(core::use_awaitable, ec));
  if (ec) throw AdbServerError(fmt::format("{}: {}", endpoint.host, ec.message()));
  auto socket = std::make_shared<TcpSocket>(ex);
  co_await asio::async_connect(*socket, found, asio::redirect_error(core::use_awaitable, ec));
  if (ec) throw AdbServerError(fmt::format("{}:{}: {}", endpoint.host, endpoint.port, ec.message()));
  socket->set_option(tcp::no_delay(true), ec);
  enable_keep_alive(*socket);
  co_return socket;
}

}  // namespace

core::awaitable<std::shared_ptr<TcpSocket>> connect_adb_server(AdbServerEndpoint endpoint, core::duration limit) {
  co_return co_await limited(connect_op(std::move(endpoint)), limit, "connessione");
}

core::awaitable<void> send_adb_request(TcpSocket& socket, std::string request, core::duration limit) {
  auto exchange = [](TcpSocket& s, std::string wire) -> core::awaitable<bool> {
    boost::system::error_code ec;
    co_await asio::async_write(s, asio::buffer(wire), asio::redirect_error(core::use_awaitable, ec));
    if (ec) throw AdbServerError(ec.message());
    co_await read_status(s);
    co_return true;
  };
  co_await limited(exchange(socket, adb_request(request)), limit, request.c_str());
}

core::awaitable<std::string> read_adb_message(TcpSocket& socket) {
  const std::size_t size = hex_length(co_await read_exactly(socket, 4));
  co_return co_await read_exactly(socket, size);
}

core::awaitable<int> query_adb_server_version(AdbServerEndpoint endpoint, core::duration limit) {
  auto socket = co_await connect_adb_server(endpoint, limit);
  co_await send_adb_request(*socket, "host:version", limit);
  const std::string text = co_await limited(read_adb_message(*socket), limit, "host:version");
  co_return static_cast<int>(hex_length(text));
}

core::awaitable<std::string> query_adb_devices(AdbServerEndpoint endpoint, core::duration limit) {
  auto socket = co_await connect_adb_server(endpoint, limit);
  co_await send_adb_request(*socket, "host:devices-l", limit);
  co_return co_await limited(read_adb_message(*socket), limit, "host:devices-l");
}

core::awaitable<std::shared_ptr<TcpSocket>> open_phone_service(AdbServerEndpoint endpoint, std::string serial,
                                                               std::string service, core::duration limit) {
  auto socket = co_await connect_adb_server(endpoint, limit);
  co_await send_adb_request(*socket, "host:transport:" + serial, limit);
  co_await send_adb_request(*socket, service, limit);
  co_return socket;
}

}  // namespace tessaro::devices
