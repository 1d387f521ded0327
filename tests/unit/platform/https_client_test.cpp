// The libcurl client against a local plain-HTTP server: what the updater and
// the ledger rely on (status and headers as sent, bodies byte for byte,
// ranges, redirects, streaming with early stop, failures as values).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "platform/https_client.hpp"

namespace tessaro::platform {
namespace {

// What the server parsed from one request. Tests must look headers up by lower-case name; if a
// header is repeated, the last value stays.
struct SeenRequest {
  std::string method, target, body;
  std::map<std::string, std::string> headers;  // names lower-cased
};

// Serves one connection at a time; every answer closes its connection.
class LocalServer {
 public:
  using Handler = std::function<void(const SeenRequest&, LocalServer&, int fd)>;

  // Asks for port 0, so the kernel picks a free one and parallel test runs do not collide. The
  // socket is already listening before the thread starts, so a client may connect as soon as the
  // constructor returns; its connection waits in the backlog.
  explicit LocalServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listen_fd_, 8);
    socklen_t len = sizeof addr;
    // Reads back the port the kernel chose; until then the address still holds 0.
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the flag is set under the lock so a waiting handler cannot miss it, then
  // the thread is joined, and only then is the listening socket closed, because the thread polls
  // it until it ends.
  ~LocalServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    stop_cv_.notify_all();
    thread_.join();
    close(listen_fd_);
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Returns a copy made under the lock, since the server thread may still be appending.
  std::vector<SeenRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // For a handler that must hang: returns when the server shuts down.
  void wait_for_shutdown() {
    // The predicate makes this return at once if shutdown has already begun, and ignores spurious
    // wake-ups.
    std::unique_lock lock(mutex_);
    stop_cv_.wait(lock, [this] { return stopping_; });
  }

  // send() may take only part of the data, so it is repeated from where it left off. A client that
  // stops early closes its end; MSG_NOSIGNAL turns that into an error return instead of a SIGPIPE
  // that would end the test program, and the rest is dropped quietly.
  static void send_all(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }
  // The length is computed from the body, so callers give only the body. Every line in
  // extra_headers must bring its own CRLF, because the blank line that ends the head is added
  // straight after it.
  static void respond(int fd, int status, const std::string& body, const std::string& extra_headers = "") {
    send_all(fd, "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body);
  }

 private:
  bool stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

  // Accepts one connection after another until told to stop. A handler that does not return holds
  // up every later connection, and the destructor too.
  void serve() {
    while (!stopping()) {
      pollfd p{listen_fd_, POLLIN, 0};
      // Waiting at most 50 ms at a time lets the loop notice the stop flag even when no client
      // comes; a bare accept() would block the join in the destructor.
      if (poll(&p, 1, 50) <= 0) continue;
      int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      SeenRequest request;
      if (read_request(fd, request)) {
        {
          // The request is stored before the handler answers, so a test that has its response can
          // already find it in requests(). The lock is released before the handler runs, because
          // wait_for_shutdown() takes the same mutex.
          std::lock_guard lock(mutex_);
          requests_.push_back(request);
        }
        handler_(request, *this, fd);
      }
      close(fd);
    }
  }

  // Reads up to the blank line, splits the head, then reads the body up to Content-Length. A peer
  // that closes too early gives false, and then the request is neither recorded nor answered.
  static bool read_request(int fd, SeenRequest& out) {
    std::string data;
    char buf[4096];
    size_t head_end;
    // The search covers all data so far, so a blank line split across two reads is still found.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      data.append(buf, static_cast<size_t>(n));
    }
    size_t line_end = data.find("\r\n");
    const std::string request_line = data.substr(0, line_end);
    out.method = request_line.substr(0, request_line.find(' '));
    // The target lies between the first and the last space. In "POST /ledger?x=1 HTTP/1.1" the
    // method has 4 characters and the last space is at 16, so 16 - 4 - 1 = 11 characters are taken
    // from position 5.
    out.target = request_line.substr(out.method.size() + 1, request_line.rfind(' ') - out.method.size() - 1);
    // The last header's line end sits exactly at head_end, so after it pos is head_end + 2 and the
    // loop stops.
    for (size_t pos = line_end + 2; pos < head_end;) {
      size_t end = data.find("\r\n", pos);
      std::string line = data.substr(pos, end - pos);
      size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      // The cast to unsigned char is needed because tolower() is undefined for negative values.
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
      pos = end + 2;
    }
    size_t length = out.headers.count("content-length") ? std::stoul(out.headers["content-length"]) : 0;
    // The reads for the head may already have brought in part of the body, or all of it; only the
    // remainder is read below.
    out.body = data.substr(head_end + 4);
    while (out.body.size() < length) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      out.body.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  // Started in the constructor's body, when the mutex, the flag and the list declared after it
  // already exist.
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::vector<SeenRequest> requests_;
};

// 307200 bytes, too many for one piece. The pattern repeats every 251 bytes, which does not line
// up with power-of-two buffers, so a lost or swapped block shows up. It includes zero bytes and
// values above 127, which text handling would damage.
std::string big_body() {
  std::string body(300 * 1024, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7919) % 251);
  return body;
}

TEST(HttpsClient, AnyStatusIsAnAnswerWithItsHeadersAndBody) {
  struct Case {
    int status;
    std::string body;
  };
  // Each case gets its own server, destroyed at the end of the round, so the handler's reference
  // to c never outlives it.
  for (const Case& c : {Case{200, "{\"version\": \"0.2.0\"}"}, Case{404, "missing"}, Case{500, ""}}) {
    LocalServer server([&](const SeenRequest&, LocalServer&, int fd) {
      LocalServer::respond(fd, c.status, c.body, "X-Served-By: local\r\n");
    });
    HttpsRequest request;
    request.url = server.url("/version.json");
    auto response = https_request(request);
    EXPECT_TRUE(response.completed()) << response.error;
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    // Both lookups use a different letter case from what the server sent, so find_header has to
    // ignore case.
    EXPECT_EQ(find_header(response.headers, "x-served-by"), "local");
    EXPECT_EQ(find_header(response.headers, "CONTENT-LENGTH"), std::to_string(c.body.size()));
  }
}

TEST(HttpsClient, PostCarriesMethodHeadersAndBody) {
  LocalServer server([](const SeenRequest&, LocalServer&, int fd) { LocalServer::respond(fd, 201, "ok"); });
  HttpsRequest request;
  request.method = "POST";
  request.url = server.url("/ledger?x=1");
  request.headers = {{"Content-Type", "application/json"}, {"x-api-key", "segreto"}};
  // The accented letter takes two bytes in UTF-8, so a length counted in characters would cut the
  // body short.
  request.body = "{\"saldo\": 12.5, \"nome\": \"città\"}";
  auto response = https_request(request);
  ASSERT_TRUE(response.completed()) << response.error;
  // Stops here if nothing arrived, since the next line reads the first element.
  ASSERT_EQ(server.requests().size(), 1u);
  auto seen = server.requests()[0];
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/ledger?x=1");
  EXPECT_EQ(seen.body, request.body);
  EXPECT_EQ(seen.headers["content-type"], "application/json");
  EXPECT_EQ(seen.headers["x-api-key"], "segreto");
}

TEST(HttpsClient, RangeIsAskedAndWhateverTheServerAnswersPassesThrough) {
  // A server that ignores the range answers 200 with the whole file: the
  // caller must see that to start over rather than append.
  for (int answer : {206, 200}) {
    LocalServer server([&](const SeenRequest&, LocalServer&, int fd) { LocalServer::respond(fd, answer, "rest"); });
    HttpsRequest request;
    request.url = server.url("/setup.exe");
    // Beyond 32 bits, so an offset narrowed on the way would show in the header. The range has no
    // end: everything from there on is wanted.
    request.range_from = 123456789012ULL;
    auto response = https_request(request);
    EXPECT_TRUE(response.completed()) << response.error;
    EXPECT_EQ(response.status, answer);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].headers["range"], "bytes=123456789012-");
  }
}

TEST(HttpsClient, RedirectsAreFollowedAndOnlyTheFinalAnswerCounts) {
  // Every answer closes its connection, so the client has to come back on a second one for the new
  // address.
  LocalServer server([](const SeenRequest& r, LocalServer& s, int fd) {
    if (r.target == "/old") {
      LocalServer::respond(fd, 302, "moved", "Location: " + s.url("/new") + "\r\nX-Hop: first\r\n");
    } else {
      LocalServer::respond(fd, 200, "final");
    }
  });
  HttpsRequest request;
  request.url = server.url("/old");
  auto response = https_request(request);
  EXPECT_TRUE(response.completed()) << response.error;
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "final");
  // Headers of the redirect must not leak into the result, or a caller could read a value that
  // belongs to the first hop.
  EXPECT_FALSE(find_header(response.headers, "x-hop").has_value());
  EXPECT_FALSE(find_header(response.headers, "location").has_value());
}

TEST(HttpsClient, StreamingDeliversTheHeadFirstThenTheBodyInPieces) {
  const std::string body = big_body();
  LocalServer server([&](const SeenRequest&, LocalServer&, int fd) { LocalServer::respond(fd, 200, body); });
  HttpsRequest request;
  request.url = server.url("/setup.exe");
  std::string received;
  int heads = 0;
  std::optional<std::string> length_at_head;
  bool chunk_before_head = false;
  HttpsStreamHandlers handlers{
      [&](int status, const HttpHeaders& headers) {
        ++heads;
        EXPECT_EQ(status, 200);
        // Looked up inside the callback to prove that the headers are complete by the time the
        // head is delivered, before any body.
        length_at_head = find_header(headers, "content-length");
        return true;
      },
      [&](std::string_view chunk) {
        if (heads == 0) chunk_before_head = true;
        received.append(chunk);
        return true;
      }};
  auto response = https_stream(request, handlers);
  EXPECT_TRUE(response.completed()) << response.error;
  EXPECT_EQ(heads, 1);
  EXPECT_FALSE(chunk_before_head);
  EXPECT_EQ(length_at_head, std::to_string(body.size()));
  // Compared as a boolean so that a failure prints two sizes and not 300 KB of binary data.
  EXPECT_TRUE(received == body) << "received " << received.size() << " of " << body.size() << " bytes";
  // With streaming the handler owns the data; the response keeps no second copy.
  EXPECT_TRUE(response.body.empty());
}

TEST(HttpsClient, AHandlerCanStopTheTransfer) {
  const std::string body = big_body();
  LocalServer server([&](const SeenRequest&, LocalServer&, int fd) { LocalServer::respond(fd, 200, body); });
  HttpsRequest request;
  request.url = server.url("/setup.exe");

  size_t chunks = 0;
  // The counter becomes 1 and 1 < 1 is false, so the very first piece asks to stop. No second
  // piece may follow.
  auto stopped_in_body = https_stream(request, {[](int, const HttpHeaders&) { return true; },
                                                [&](std::string_view) { return ++chunks < 1; }});
  EXPECT_EQ(stopped_in_body.error, "interrotto");
  EXPECT_EQ(chunks, 1u);

  chunks = 0;
  // Refusing at the head must prevent body delivery altogether; the body handler would accept, so
  // only its count can show a stray call.
  auto stopped_at_head = https_stream(request, {[](int, const HttpHeaders&) { return false; },
                                                [&](std::string_view) { return ++chunks, true; }});
  EXPECT_EQ(stopped_at_head.error, "interrotto");
  EXPECT_EQ(chunks, 0u);
  EXPECT_FALSE(stopped_at_head.completed());
}

TEST(HttpsClient, FailuresComeBackAsErrorsWithoutAStatus) {
  // A port nobody listens on.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to port 0 and closing again yields a port number that was just free, so the connection
  // is refused.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int closed_port = ntohs(addr.sin_port);
  close(fd);

  HttpsRequest refused;
  refused.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/";
  auto response = https_request(refused);
  EXPECT_FALSE(response.completed());
  EXPECT_EQ(response.status, 0);
  EXPECT_FALSE(response.error.empty());

  HttpsRequest bad_scheme;
  bad_scheme.url = "file:///etc/passwd";
  response = https_request(bad_scheme);
  EXPECT_FALSE(response.completed());
  // The empty body shows that a URL with another scheme does not read the local file.
  EXPECT_TRUE(response.body.empty());
}

TEST(HttpsClient, AServerThatStopsSendingEndsInAnError) {
  LocalServer server([](const SeenRequest&, LocalServer& s, int fd) {
    // Promises 1000 bytes, sends 9 and keeps the connection open, so the client sees silence and
    // not a close.
    LocalServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly this");
    s.wait_for_shutdown();
  });
  HttpsRequest request;
  request.url = server.url("/setup.exe");
  // Only this limit ends the request: the handler waits for the server's shutdown, which comes
  // after the request has returned.
  request.timeout = std::chrono::seconds(1);
  auto response = https_request(request);
  // A 200 status had already arrived, yet a body cut short must not count as completed.
  EXPECT_FALSE(response.completed());
  EXPECT_FALSE(response.error.empty());
}

}  // namespace
}  // namespace tessaro::platform
