/*
 * Runs a throw-away HTTPS server and a scripted plain-HTTP backend for integration tests. The
 * HttpsFixture constructor does its work in one temporary folder: it makes the certificates,
 * writes an nginx config around the caller's snippets, starts nginx and waits until the port
 * answers. A failed certificate or start-up step leaves its text in error_. RawHttpBackend answers
 * through a callback on its own thread, and it must be built before a fixture that proxies to it,
 * because its port goes into that fixture's config.
 */
#include "https_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <thread>

namespace tessaro::testing {

namespace fs = std::filesystem;

namespace {

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The search resumes after the inserted text, so a replacement that itself contains `from` is not
// expanded again. `from` must not be empty: an empty string matches at every position.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// One probe with a fresh socket, closed whatever the outcome. Success means only that something
// listens on the loopback port; no TLS handshake is tried.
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

// Runs openssl; "" on success, else the command and its output.
std::string openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  std::string line;
  // The command text is built first because args is moved into run() below.
  for (const auto& a : args) line += a + " ";
  auto result = run(std::move(args), {}, std::chrono::seconds(60));
  if (result.status == 0) return {};
  return line + "-> " + std::to_string(result.status) + ": " + result.output;
}

// The CA and a server certificate signed by it. P-256 keys: made in
// milliseconds, unlike RSA.
std::string make_certificates(const fs::path& dir) {
  const std::string d = dir.string();
  write_text(dir / "server_ext.cnf",
             "basicConstraints=critical,CA:FALSE\n"
             "keyUsage=critical,digitalSignature,keyEncipherment\n"
             "extendedKeyUsage=serverAuth\n"
             "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  if (auto e = openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                        "-days", "2", "-subj", "/CN=Tessaro Test CA", "-addext",
                        "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                        "-keyout", d + "/ca.key", "-out", d + "/ca.pem"});
      !e.empty()) {
    return e;
  }
  if (auto e = openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                        "-subj", "/CN=127.0.0.1", "-keyout", d + "/server.key", "-out", d + "/server.csr"});
      !e.empty()) {
    return e;
  }
  return openssl({"x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
                  "-CAcreateserial", "-days", "2", "-extfile", d + "/server_ext.cnf", "-out", d + "/server.pem"});
}

// Placeholders are filled in both snippets before they are joined to the fixed text. "daemon off"
// and "master_process off" keep nginx a single foreground process that the Child object can watch
// and stop. The pid, logs and temp paths all point into `dir`, so an unprivileged user can write
// them. Tests match the access log by its "|" separators, so a change to log_format breaks their
// expectations.
std::string nginx_config(const fs::path& dir, const fs::path& root, int port, const HttpsFixtureOptions& options) {
  const std::string d = dir.string();
  std::string server = replace_all(replace_all(options.server_config, "@ROOT@", root.string()), "@DIR@", d);
  std::string http = replace_all(replace_all(options.http_config, "@ROOT@", root.string()), "@DIR@", d);
  return "daemon off;\n"
         "master_process off;\n"
         "worker_processes 1;\n"
         "pid " + d + "/nginx.pid;\n"
         "error_log " + d + "/error.log info;\n"
         "events { worker_connections 64; }\n"
         "http {\n"
         "  log_format tessaro '$request_method|$request_uri|$http_range|$http_user_agent|$status|$body_bytes_sent';\n"
         "  access_log " + d + "/access.log tessaro;\n"
         "  client_body_temp_path " + d + "/tmp/body;\n"
         "  proxy_temp_path " + d + "/tmp/proxy;\n"
         "  fastcgi_temp_path " + d + "/tmp/fastcgi;\n"
         "  uwsgi_temp_path " + d + "/tmp/uwsgi;\n"
         "  scgi_temp_path " + d + "/tmp/scgi;\n"
         "  types { application/json json; text/plain txt; }\n"
         "  default_type application/octet-stream;\n"
         "  sendfile off;\n" +
         http +
         "\n  server {\n"
         "    listen 127.0.0.1:" + std::to_string(port) + " ssl;\n"
         "    server_name localhost 127.0.0.1;\n"
         "    ssl_certificate " + d + "/server.pem;\n"
         "    ssl_certificate_key " + d + "/server.key;\n"
         "    root " + root.string() + ";\n" +
         server +
         "\n  }\n"
         "}\n";
}

}  // namespace

// root_ is computed from dir_, which therefore has to stay declared before it in the class.
HttpsFixture::HttpsFixture(HttpsFixtureOptions options) : root_(dir_.path() / "www") {
  fs::create_directories(root_);
  // Parent of the temp paths that the nginx config names.
  fs::create_directories(dir_.path() / "tmp");
  error_ = make_certificates(dir_.path());
  // From here a failed fixture has port_ 0 and no nginx_, so callers must check ok() first.
  if (!error_.empty()) return;

  port_ = free_port();
  write_text(dir_.path() / "nginx.conf", nginx_config(dir_.path(), root_, port_, options));
  // -e: nginx opens its default error log before it reads the config, which
  // an unprivileged run may not write.
  nginx_ = std::make_unique<Child>(
      std::vector<std::string>{"nginx", "-p", dir_.path().string(), "-e", (dir_.path() / "error.log").string(),
                               "-c", (dir_.path() / "nginx.conf").string()},
      std::map<std::string, std::string>{}, dir_.path() / "nginx.out");
  // The wait also ends when nginx exits, so a bad config snippet fails at once and not after 20 s.
  const bool up = wait_until([&] { return accepts_connections(port_) || !nginx_->running(); },
                             std::chrono::seconds(20));
  // A true `up` may mean that nginx died, hence the second running() check. The output is read
  // before reset() destroys the Child that supplies it.
  if (!up || !nginx_->running()) {
    error_ = "nginx non partito: " + nginx_->output() + error_log();
    nginx_.reset();
  }
}

// nginx is stopped before dir_ is destroyed, because its config, logs and served files are in that
// folder.
HttpsFixture::~HttpsFixture() { nginx_.reset(); }

std::string HttpsFixture::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpsFixture::put_file(const std::string& relative, const std::string& content) const {
  write_text(root_ / relative, content);
}

std::string HttpsFixture::access_log() const { return read_file(dir_.path() / "access.log"); }
std::string HttpsFixture::error_log() const { return read_file(dir_.path() / "error.log"); }

// sin_port stays 0, so the kernel picks a free port and getsockname() reads it back. The thread
// starts last, when every member that serve() uses is set; clients that connect earlier wait in
// the listen queue.
RawHttpBackend::RawHttpBackend(Handler answer) : answer_(std::move(answer)) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(listen_fd_, 16);
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

// The join comes before the close, so serve() never polls a closed descriptor. An idle loop sees
// the flag within about 100 ms, while a connection in progress is finished first.
RawHttpBackend::~RawHttpBackend() {
  stop_ = true;
  thread_.join();
  close(listen_fd_);
}

void RawHttpBackend::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    std::string head;
    char buffer[4096];
    // Reads until the blank line, which may arrive split over several reads. A peer that closes,
    // or stays silent for 5 s, ends the loop early; the request is still counted and the handler
    // gets whatever arrived.
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd q{fd, POLLIN, 0};
      if (poll(&q, 1, 5000) <= 0) break;
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      head.append(buffer, static_cast<size_t>(n));
    }
    // Counted before the reply is sent, so a client that has its answer already finds it in
    // requests().
    ++requests_;
    const std::string reply = answer_(head);
    // send() may take only part of the reply, so the loop continues from `sent`. MSG_NOSIGNAL
    // turns a peer that hung up into an error return; otherwise SIGPIPE would end the test
    // process.
    for (size_t sent = 0; sent < reply.size();) {
      const ssize_t n = send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    close(fd);
  }
}

// The search starts after the request line and stops at the blank line; names match in any case
// and the first match wins. For "GET / HTTP/1.1\r\nRange: bytes=5-\r\n\r\n" and "Range", `wanted`
// is "range:" (6 characters), the space at index 6 is skipped and "bytes=5-" is returned. A header
// with an empty value looks the same as an absent one.
std::string RawHttpBackend::header(const std::string& request_head, const std::string& name) {
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  const std::string wanted = lower(name) + ":";
  size_t start = request_head.find("\r\n");
  while (start != std::string::npos) {
    start += 2;
    const size_t end = request_head.find("\r\n", start);
    const std::string line = request_head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (line.empty()) break;
    if (lower(line.substr(0, wanted.size())) == wanted) {
      size_t b = wanted.size();
      while (b < line.size() && line[b] == ' ') ++b;
      return line.substr(b);
    }
    start = end;
  }
  return {};
}

}  // namespace tessaro::testing
