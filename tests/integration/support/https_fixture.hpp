// A real HTTPS server for tests of outbound HTTPS: a throw-away test CA, a
// server certificate for 127.0.0.1 and localhost signed by it, and Debian's
// nginx run as an unprivileged foreground process on a free port. The client
// under test trusts the CA through HttpsRequest::ca_file = ca_file().
// Also a tiny raw HTTP backend that nginx can proxy to, for answers nginx
// itself never gives (a connection dropped mid-file, odd status lines).
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "harness.hpp"

namespace tessaro::testing {

struct HttpsFixtureOptions {
  // Placed inside the server block (location blocks). "@ROOT@" is replaced
  // by the served folder and "@DIR@" by the fixture's own folder.
  std::string server_config;
  // Placed in the http block before the server (upstream blocks and such).
  std::string http_config;
};

class HttpsFixture {
 public:
  explicit HttpsFixture(HttpsFixtureOptions options = {});
  ~HttpsFixture();  // stops nginx and removes every file
  HttpsFixture(const HttpsFixture&) = delete;
  HttpsFixture& operator=(const HttpsFixture&) = delete;

  // False when the certificates could not be made or nginx did not start;
  // error() says why (with nginx's own output).
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // The folder served at "/": tests put the files there, at any time.
  const std::filesystem::path& root() const { return root_; }
  // The test CA's certificate (PEM), for HttpsRequest::ca_file.
  std::filesystem::path ca_file() const { return dir_.path() / "ca.pem"; }
  int port() const { return port_; }
  // "https://127.0.0.1:PORT" followed by `path` (which starts with "/").
  std::string url(const std::string& path) const;

  // Writes `content` to root()/relative, creating folders.
  void put_file(const std::string& relative, const std::string& content) const;

  // One line per request: method, URI, the Range header ("-" when absent),
  // the User-Agent, the status and the body bytes sent, separated by "|".
  std::string access_log() const;
  std::string error_log() const;

 private:
  TempDir dir_;
  std::filesystem::path root_;
  int port_ = 0;
  std::string error_;
  std::unique_ptr<Child> nginx_;
};

// A plain-HTTP server on 127.0.0.1 that hands each request's head (request
// line and headers, up to the blank line) to `answer` and writes back what it
// returns, then closes the connection. An empty answer closes at once.
// One connection at a time, on a thread of its own.
class RawHttpBackend {
 public:
  using Handler = std::function<std::string(const std::string& request_head)>;
  explicit RawHttpBackend(Handler answer);
  ~RawHttpBackend();
  RawHttpBackend(const RawHttpBackend&) = delete;
  RawHttpBackend& operator=(const RawHttpBackend&) = delete;

  int port() const { return port_; }
  int requests() const { return requests_.load(); }

  // The value of header `name` in a request head ("" when absent).
  static std::string header(const std::string& request_head, const std::string& name);

 private:
  void serve();

  Handler answer_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace tessaro::testing
