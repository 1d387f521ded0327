// The OpenSSH tunnel to a farm PC; see ssh_tunnel.hpp.
#include "devices/ssh_tunnel.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/timing.hpp"
#include "devices/adb_server_client.hpp"
#include "platform/env_var.hpp"

namespace tessaro::devices {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

std::vector<std::string> ssh_tunnel_argv(const std::string& target, int local_port, int remote_port) {
  const std::string program = platform::env_var("TESSARO_SSH").value_or("ssh");
  std::vector<std::string> argv{program, "-N", "-T"};
  if (auto config = platform::env_var("TESSARO_SSH_CONFIG"); config && !config->empty()) {
    argv.push_back("-F");
    argv.push_back(*config);
  }
  // Never a prompt (there is nobody to answer it), keys only, and an end
  // of the child whenever the tunnel is of no use, so that the restart
  // with back-off takes over.
  for (const char* option :
       {"BatchMode=yes", "PasswordAuthentication=no", "KbdInteractiveAuthentication=no", "PubkeyAuthentication=yes",
        "ExitOnForwardFailure=yes", "ServerAliveInterval=3", "ServerAliveCountMax=2", "ConnectTimeout=5",
        "StrictHostKeyChecking=accept-new", "ControlMaster=no", "ControlPath=none"}) {
    argv.push_back("-o");
    argv.push_back(option);
  }
  argv.push_back("-L");
  argv.push_back(fmt::format("127.0.0.1:{}:127.0.0.1:{}", local_port, remote_port));
  // "user@host:port" is not an ssh destination; the URI form is.
  const auto at = target.find('@');
  const std::string host_part = at == std::string::npos ? target : target.substr(at + 1);
  argv.push_back("--");
  argv.push_back(host_part.find(':') != std::string::npos && host_part.front() != '[' ? "ssh://" + target : target);
  return argv;
}

namespace {

// A free port on 127.0.0.1 (the system's choice, released at once).
int free_local_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

core::awaitable<bool> accepts(int port) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  boost::system::error_code ec;
  co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)),
                                asio::redirect_error(core::use_awaitable, ec));
  co_return !ec;
}

}  // namespace

core::awaitable<std::shared_ptr<SshTunnel>> SshTunnel::open(std::string target, core::duration limit) {
  auto ex = co_await asio::this_coro::executor;
  const int port = free_local_port();
  core::ProcessOptions options;
  options.argv = ssh_tunnel_argv(target, port);
  std::string error;
  auto child = co_await core::LineProcess::start(ex, std::move(options), error);
  if (!child) throw AdbServerError("ssh non avviato: " + error);
  std::shared_ptr<SshTunnel> tunnel(new SshTunnel(child, port));
  // ssh's messages, kept for the error text; read on while it runs so
  // that its pipe never fills.
  auto said = std::make_shared<std::string>();
  core::Task::spawn(
      ex,
      [child, said]() -> core::awaitable<void> {
        while (auto line = co_await child->read_line())
          if (!line->empty()) *said = *line;
      },
      "ssh output");
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!child->running()) break;
    const bool up = co_await accepts(port);
    if (up && child->running()) co_return tunnel;
    co_await core::sleep(100ms);
  }
  co_await tunnel->close();
  if (said->empty()) throw AdbServerError("tunnel ssh non attivo");
  throw AdbServerError(said->rfind("ssh:", 0) == 0 ? *said : "ssh: " + *said);
}

SshTunnel::~SshTunnel() {
  if (process_ && process_->running()) process_->terminate();
}

core::awaitable<void> SshTunnel::close() {
  if (!process_) co_return;
  if (process_->running()) process_->terminate();
  co_await process_->wait();
}

}  // namespace tessaro::devices
