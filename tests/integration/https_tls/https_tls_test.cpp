// Certificates are always verified: against a working TLS server whose
// certificate is self-signed, the client must fail, while the same server
// answers a client told to skip verification.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/process.hpp"
#include "platform/https_client.hpp"

// Runs a throwaway HTTPS server and checks that the project's client refuses it. The fixture makes
// a key and certificate in a per-process temporary directory, picks a port, spawns openssl on it
// and waits until it accepts connections; teardown kills the server and deletes the directory. The
// test first fetches a page with curl, verification off, so that a later failure can't be blamed
// on a dead server, then tries both the whole-response and the streaming call.
extern char** environ;

namespace tessaro::platform {
namespace {

namespace fs = std::filesystem;

// Port 0 in the zeroed address makes the kernel choose a port at bind; getsockname then writes the
// choice back into addr.
int unused_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

bool accepts_connections(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// A self-signed certificate for 127.0.0.1 and `openssl s_server -www` on it.
class SelfSignedServer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tessaro-tls-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    core::ProcessOptions make_cert;
    // -nodes leaves the key unencrypted, so s_server starts without a passphrase prompt. The IP
    // subjectAltName matches the host in url(), which leaves the missing trust, not a name
    // mismatch, as the reason to refuse.
    make_cert.argv = {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                      "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                      (dir_ / "key.pem").string(), "-out", (dir_ / "cert.pem").string()};
    make_cert.timeout = std::chrono::seconds(60);
    auto made = core::run_process_blocking(make_cert);
    ASSERT_TRUE(made.ok()) << "openssl req: " << made.error << made.err;

    port_ = unused_port();
    const std::string port = std::to_string(port_), cert = (dir_ / "cert.pem").string(),
                      key = (dir_ / "key.pem").string();
    std::vector<std::string> args{"openssl", "s_server", "-quiet", "-www", "-accept", "127.0.0.1:" + port,
                                  "-cert", cert, "-key", key};
    // These pointers refer into the strings of args, which must stay alive and unchanged until the
    // spawn; the null entry ends the list.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawnp(&server_pid_, "openssl", nullptr, nullptr, argv.data(), environ), 0);
    for (int i = 0; i < 400 && !accepts_connections(port_); ++i) {  // up to 20 s
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(accepts_connections(port_)) << "openssl s_server did not start";
  }
  void TearDown() override {
    // gtest calls TearDown even after a fatal failure in SetUp. The pid may then still be -1, and
    // kill(-1) would signal every process this user may signal.
    if (server_pid_ > 0) {
      kill(server_pid_, SIGKILL);
      waitpid(server_pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

  fs::path dir_;
  int port_ = 0;
  pid_t server_pid_ = -1;
};

TEST_F(SelfSignedServer, AnUntrustedCertificateIsRefused) {
  // The server itself works: a client that skips verification gets a page.
  core::ProcessOptions insecure;
  // The page is discarded and -w prints just the status code, so stdout is exactly "200" on
  // success.
  insecure.argv = {"curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}", url()};
  insecure.timeout = std::chrono::seconds(30);
  auto control = core::run_process_blocking(insecure);
  ASSERT_EQ(control.out, "200") << control.err;

  HttpsRequest request;
  request.url = url();
  request.timeout = std::chrono::seconds(10);
  auto response = https_request(request);
  EXPECT_FALSE(response.completed());
  EXPECT_EQ(response.status, 0);
  EXPECT_FALSE(response.error.empty());

  // Counts body callbacks: zero shows that no content was delivered before the refusal.
  size_t chunks = 0;
  auto streamed = https_stream(request, {[](int, const HttpHeaders&) { return true; },
                                         [&](std::string_view) { return ++chunks, true; }});
  EXPECT_FALSE(streamed.completed());
  EXPECT_EQ(chunks, 0u);
}

}  // namespace
}  // namespace tessaro::platform
