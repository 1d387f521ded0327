// The pieces that reach another PC's adb server: the socket protocol
// against a scripted server on loopback, and the ssh command of a tunnel.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "devices/adb_server_client.hpp"
#include "devices/ssh_tunnel.hpp"
#include "run_loop.hpp"
#include "scoped_env.hpp"

namespace tessaro::devices {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// One connection: reads what the client sends, answers with `script`
// after each request it expects, and records the requests.
struct ScriptedServer {
  explicit ScriptedServer(core::Executor ex) : acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
  AdbServerEndpoint endpoint() const { return {"127.0.0.1", acceptor.local_endpoint().port()}; }

  // Serves one connection: for each answer, reads one request first.
  core::awaitable<void> serve(std::vector<std::string> answers, std::string tail = {}) {
    auto socket = co_await acceptor.async_accept(core::use_awaitable);
    for (const auto& answer : answers) {
      std::string length(4, '\0');
      co_await asio::async_read(socket, asio::buffer(length), core::use_awaitable);
      std::string request(std::stoul(length, nullptr, 16), '\0');
      co_await asio::async_read(socket, asio::buffer(request), core::use_awaitable);
      requests.push_back(request);
      if (!answer.empty()) co_await asio::async_write(socket, asio::buffer(answer), core::use_awaitable);
    }
    if (!tail.empty()) co_await asio::async_write(socket, asio::buffer(tail), core::use_awaitable);
    // Held open until the client is done.
    held = std::make_shared<tcp::socket>(std::move(socket));
  }

  tcp::acceptor acceptor;
  std::vector<std::string> requests;
  std::shared_ptr<tcp::socket> held;
};

TEST(AdbServerClient, VersionListingAndAPhoneSocketSpeakTheServersFraming) {
  EXPECT_EQ(adb_request("host:version"), "000chost:version");
  test_support::run_loop([](core::Executor ex) -> core::awaitable<void> {
    ScriptedServer server(ex);
    core::Task::spawn(ex, [&server]() { return server.serve({"OKAY0004" "0029"}); });
    EXPECT_EQ(co_await query_adb_server_version(server.endpoint(), 2s), 41);
    EXPECT_EQ(server.requests, (std::vector<std::string>{"host:version"}));

    // A phone's local socket: the transport, the service, then its own bytes.
    ScriptedServer phone(ex);
    core::Task::spawn(ex, [&phone]() { return phone.serve({"OKAY", "OKAY"}, "raw-video"); });
    auto socket = co_await open_phone_service(phone.endpoint(), "emulator-5554", "localabstract:scrcpy_1234", 2s);
    std::string bytes(9, '\0');
    co_await asio::async_read(*socket, asio::buffer(bytes), core::use_awaitable);
    EXPECT_EQ(bytes, "raw-video");
    EXPECT_EQ(phone.requests,
              (std::vector<std::string>{"host:transport:emulator-5554", "localabstract:scrcpy_1234"}));
  });
}

TEST(AdbServerClient, ARefusalCarriesTheServersReasonAndASilentServerEndsAtTheLimit) {
  test_support::run_loop([](core::Executor ex) -> core::awaitable<void> {
    ScriptedServer server(ex);
    core::Task::spawn(ex, [&server]() { return server.serve({"FAIL001ddevice 'emulator-9' not found"}); });
    std::string refusal;
    try {
      co_await open_phone_service(server.endpoint(), "emulator-9", "localabstract:x", 2s);
    } catch (const AdbServerError& e) {
      refusal = e.what();
    }
    EXPECT_EQ(refusal, "device 'emulator-9' not found");

    // Accepts and reads, never answers.
    ScriptedServer silent(ex);
    core::Task::spawn(ex, [&silent]() { return silent.serve({""}); });
    std::string timeout;
    const auto start = std::chrono::steady_clock::now();
    try {
      co_await query_adb_server_version(silent.endpoint(), 300ms);
    } catch (const AdbServerError& e) {
      timeout = e.what();
    }
    EXPECT_NE(timeout.find("nessuna risposta"), std::string::npos) << timeout;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  });
}

TEST(SshTunnel, TheCommandNeverPromptsUsesKeysOnlyAndEndsWhenTheTunnelIsOfNoUse) {
  test_support::ScopedEnv env;
  env.unset("TESSARO_SSH");
  env.unset("TESSARO_SSH_CONFIG");
  const auto argv = ssh_tunnel_argv("farm@pc3", 40123);
  auto has_option = [&](const std::string& option) {
    for (std::size_t i = 0; i + 1 < argv.size(); ++i)
      if (argv[i] == "-o" && argv[i + 1] == option) return true;
    return false;
  };
  EXPECT_EQ(argv.front(), "ssh");
  EXPECT_NE(std::find(argv.begin(), argv.end(), "-N"), argv.end());
  for (const char* option : {"BatchMode=yes", "PasswordAuthentication=no", "KbdInteractiveAuthentication=no",
                             "ExitOnForwardFailure=yes", "ServerAliveInterval=3"})
    EXPECT_TRUE(has_option(option)) << option;
  const auto forward = std::find(argv.begin(), argv.end(), "-L");
  ASSERT_NE(forward, argv.end());
  EXPECT_EQ(*(forward + 1), "127.0.0.1:40123:127.0.0.1:5037");
  // The target comes after "--", so it can never be read as an option.
  ASSERT_GE(argv.size(), 2u);
  EXPECT_EQ(argv[argv.size() - 2], "--");
  EXPECT_EQ(argv.back(), "farm@pc3");
  // A port goes in the URI form; a config file for a dedicated key.
  env.set("TESSARO_SSH_CONFIG", "/etc/tessaro/ssh_config");
  const auto with_port = ssh_tunnel_argv("farm@pc3:2222", 40124);
  EXPECT_EQ(with_port.back(), "ssh://farm@pc3:2222");
  EXPECT_EQ(with_port[3], "-F");
  EXPECT_EQ(with_port[4], "/etc/tessaro/ssh_config");
}

}  // namespace
}  // namespace tessaro::devices
