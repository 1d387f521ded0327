#include "shell/port_probe.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace tessaro::shell {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// "[::1]" as written in a URL, "::1" as the resolver takes it.
std::string without_brackets(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// Connects within `limit`, over IPv6 too when the host is an IPv6 address
// or a name that has one; the socket is left open on success.
bool connect_within(asio::io_context& io, tcp::socket& socket, const std::string& host, int port,
                    std::chrono::milliseconds limit) {
  boost::system::error_code ec;
  tcp::resolver resolver(io);
  auto endpoints = resolver.resolve(without_brackets(host), std::to_string(port), tcp::resolver::numeric_service, ec);
  if (ec) return false;
  bool connected = false;
  asio::async_connect(socket, endpoints, [&](boost::system::error_code e, const tcp::endpoint&) {
    connected = !e;
  });
  io.restart();
  io.run_for(limit);
  if (!io.stopped()) {
    socket.close(ec);
    io.run();  // let the cancelled connect finish
    return false;
  }
  return connected;
}

// One GET / with a one-second limit: true for any complete HTTP status line
// and headers, whatever the status.
bool http_answers(const std::string& host, int port) {
  asio::io_context io;
  tcp::socket socket(io);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  if (!connect_within(io, socket, host, port, std::chrono::milliseconds(1000))) return false;
  const std::string request = fmt::format(
      "GET / HTTP/1.1\r\nHost: {}\r\nConnection: close\r\nUser-Agent: tessaro-ready\r\n\r\n",
      host_and_port(host, port));
  asio::streambuf answer;
  bool complete = false;
  asio::async_write(socket, asio::buffer(request), [&](boost::system::error_code e, std::size_t) {
    if (e) return;
    asio::async_read_until(socket, answer, "\r\n\r\n", [&](boost::system::error_code e2, std::size_t) {
      if (e2) return;
      std::string head(asio::buffers_begin(answer.data()), asio::buffers_end(answer.data()));
      complete = head.rfind("HTTP/1.", 0) == 0;
    });
  });
  io.restart();
  io.run_until(deadline);
  boost::system::error_code ec;
  socket.close(ec);
  io.run();
  return complete;
}

}  // namespace

std::string probe_host_for(const std::string& host) {
  if (host == "localhost" || host == "127.0.0.1" || host == "0.0.0.0") return "127.0.0.1";
  // All IPv6 interfaces: the IPv6 loopback is surely among them.
  if (host == "::" || host == "[::]") return "::1";
  return without_brackets(host);
}

std::string host_and_port(const std::string& host, int port) {
  const std::string bare = without_brackets(host);
  if (bare.find(':') != std::string::npos) return fmt::format("[{}]:{}", bare, port);
  return fmt::format("{}:{}", bare, port);
}

std::string dashboard_url(const std::string& ui_host, int port) {
  return "http://" + host_and_port(ui_host, port);
}

bool _port_in_use(const std::string& host, int port) {
  asio::io_context io;
  tcp::socket socket(io);
  bool in_use = connect_within(io, socket, host, port, std::chrono::milliseconds(500));
  boost::system::error_code ec;
  socket.close(ec);
  return in_use;
}

FreePort _find_free_port(const std::string& host, int start_port, int count) {
  const std::string probe = probe_host_for(host);
  // The search never goes past the last port: one past it ends the range.
  const int end = std::min(start_port + count, MAX_PORT + 1);
  for (int port = start_port; port < end; ++port) {
    if (!_port_in_use(probe, port)) return {port, {}};
  }
  return {std::nullopt, fmt::format("Nessuna porta libera tra {} e {}", start_port, end)};
}

bool _wait_for_server(const std::string& host, int port, double timeout_s, const std::function<bool()>& give_up) {
  const auto start = std::chrono::steady_clock::now();
  const auto limit = std::chrono::duration<double>(timeout_s);
  while (std::chrono::steady_clock::now() - start < limit) {
    if (http_answers(host, port)) return true;
    if (give_up && give_up()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return false;
}

}  // namespace tessaro::shell
