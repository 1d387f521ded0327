// The server's front door over raw sockets: what is decided before a body
// is read, per-route bodies, the connection caps and the idle limits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <unistd.h>

#include "web/http_server.hpp"

namespace tessaro::web {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

class FrontDoorTest : public ::testing::Test {
 protected:
  void start(HttpServerOptions options = {}) {
    auto router = std::make_shared<Router>();
    // Stands in for the access checks: refuses what carries "X-Refuse".
    router->use([](HttpRequest& req) -> std::optional<HttpResponse> {
      if (req.header("x-refuse")) return error_response(403, "rifiutata");
      return std::nullopt;
    });
    router->post(
        "/small", [](HttpRequest& req) -> asio::awaitable<HttpResponse> {
          co_return json_response(200, {{"size", req.body.size()}});
        },
        BodyPolicy{1024, false});
    router->post(
        "/file",
        [this](HttpRequest& req) -> asio::awaitable<HttpResponse> {
          std::error_code ec;
          auto size = std::filesystem::file_size(req.body_file, ec);
          {
            std::lock_guard lock(mutex_);
            last_file_ = req.body_file;
          }
          co_return json_response(200, {{"file", ec ? -1 : static_cast<long long>(size)}, {"memory", req.body.size()}});
        },
        BodyPolicy{8u * 1024 * 1024, true});
    router->get("/hello", [](HttpRequest&) -> asio::awaitable<HttpResponse> { co_return ok(); });
    options.upload_dir = uploads_;
    server_ = std::make_unique<HttpServer>(loop_.get_executor(), router, options);
    ASSERT_EQ(server_->listen("127.0.0.1", 0), "");
    asio::co_spawn(loop_, server_->serve(), asio::detached);
    thread_ = std::thread([this] { loop_.run(); });
  }
  void SetUp() override {
    uploads_ = std::filesystem::temp_directory_path() / ("front-door-" + std::to_string(::getpid()));
    std::filesystem::create_directories(uploads_);
  }
  void TearDown() override {
    if (thread_.joinable()) {
      asio::post(loop_, [this] { server_->stop(); });
      thread_.join();
    }
    server_.reset();
    std::filesystem::remove_all(uploads_);
  }

  // A client socket from `source` (any 127.x address of this machine).
  tcp::socket connect(const char* source = "127.0.0.1") {
    tcp::socket socket(client_loop_);
    socket.open(tcp::v4());
    socket.bind({asio::ip::make_address(source), 0});
    socket.connect({asio::ip::make_address("127.0.0.1"), server_->local_port()});
    return socket;
  }
  static std::string read_head(tcp::socket& socket) {
    std::string buffer;
    auto n = asio::read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n");
    return buffer.substr(0, n);
  }
  // True when the server ends the connection (EOF or reset) without an answer.
  static bool closed_without_answer(tcp::socket& socket) {
    char byte;
    boost::system::error_code ec;
    socket.read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
  std::string get_hello(tcp::socket& socket) {
    asio::write(socket, asio::buffer(std::string("GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
    return read_head(socket);
  }

  asio::io_context loop_, client_loop_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  std::filesystem::path uploads_;
  std::mutex mutex_;
  std::filesystem::path last_file_;
};

// A refused or oversized request is answered from its header: the client,
// which waits for "100 Continue" before its 60 MiB, gets the answer instead
// and never sends a byte of the body.
TEST_F(FrontDoorTest, RefusalsComeBeforeTheBodyAndBeforeContinue) {
  start();
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  };
  const std::string big = "Content-Length: 62914560\r\nExpect: 100-continue\r\n\r\n";
  const std::vector<Case> cases = {
      {"refused by middleware", "POST /file HTTP/1.1\r\nHost: x\r\nX-Refuse: 1\r\n" + big, "HTTP/1.1 403"},
      {"beyond the route's limit", "POST /file HTTP/1.1\r\nHost: x\r\n" + big, "HTTP/1.1 413"},
      {"beyond a small route's limit", "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 1025\r\n"
                                       "Expect: 100-continue\r\n\r\n", "HTTP/1.1 413"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto socket = connect();
    asio::write(socket, asio::buffer(c.request));
    const std::string head = read_head(socket);
    EXPECT_EQ(head.rfind(c.status, 0), 0u) << head;
    EXPECT_EQ(head.find("100 Continue"), std::string::npos);
    EXPECT_NE(head.find("Connection: close"), std::string::npos) << "the unread body ends the connection";
  }
  // A refused request without a body ends its connection too, and so do
  // refused requests pipelined behind it that nobody reads the answers of.
  auto socket = connect();
  std::string pipelined;
  for (int i = 0; i < 2000; ++i) pipelined += "GET /hello HTTP/1.1\r\nHost: x\r\nX-Refuse: 1\r\n\r\n";
  asio::write(socket, asio::buffer(pipelined));
  const std::string head = read_head(socket);
  EXPECT_EQ(head.rfind("HTTP/1.1 403", 0), 0u) << head;
  EXPECT_NE(head.find("Connection: close"), std::string::npos) << head;
  std::string rest;
  boost::system::error_code ec;
  asio::read(socket, asio::dynamic_buffer(rest), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  EXPECT_EQ(rest.find("HTTP/1.1"), std::string::npos) << "one answer, then the end";
}

// Every answer, a route's, a refusal or a 404, says that no other site may
// frame it, sniff its type or get its address as a Referer.
TEST_F(FrontDoorTest, EveryAnswerCarriesTheSafeHeaders) {
  start();
  for (const std::string request : {"GET /hello HTTP/1.1\r\nHost: x\r\n\r\n",
                                    "GET /hello HTTP/1.1\r\nHost: x\r\nX-Refuse: 1\r\n\r\n",
                                    "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n"}) {
    SCOPED_TRACE(request);
    auto socket = connect();
    asio::write(socket, asio::buffer(request));
    const std::string head = read_head(socket);
    for (const char* header : {"Content-Security-Policy: frame-ancestors 'none'\r\n", "X-Frame-Options: DENY\r\n",
                               "X-Content-Type-Options: nosniff\r\n", "Referrer-Policy: no-referrer\r\n"})
      EXPECT_NE(head.find(header), std::string::npos) << header << head;
  }
}

TEST_F(FrontDoorTest, ARouteMayTakeItsBodyAsAFileRemovedAfterTheAnswer) {
  start();
  const std::string body(3 * 1024 * 1024 + 17, 'z');
  auto socket = connect();
  asio::write(socket, asio::buffer("POST /file HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                                   "\r\n\r\n" + body));
  std::string buffer;
  auto n = asio::read_until(socket, asio::dynamic_buffer(buffer), "}");
  const std::string answer = buffer.substr(0, n);
  EXPECT_NE(answer.find(R"({"file":3145745,"memory":0})"), std::string::npos) << answer;
  // Chunked, in the same connection: the limit holds for bodies without a length too.
  const std::string chunk(1024 * 1024, 'c');
  std::string chunked = "POST /file HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 9; ++i) chunked += "100000\r\n" + chunk + "\r\n";
  chunked += "0\r\n\r\n";
  auto second = connect();
  boost::system::error_code ec;
  asio::write(second, asio::buffer(chunked), ec);  // the server may close before the end
  EXPECT_EQ(read_head(second).rfind("HTTP/1.1 413", 0), 0u);

  std::filesystem::path file;
  {
    std::lock_guard lock(mutex_);
    file = last_file_;
  }
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(file.parent_path(), uploads_);
  EXPECT_FALSE(std::filesystem::exists(file)) << "removed once answered";
  EXPECT_TRUE(std::filesystem::is_empty(uploads_)) << "the refused chunked body left nothing behind";
}

// One peer filling its share closes its own oldest idle connection for a
// new one; busy connections are never closed, and other peers keep their
// room. Every 127.x address is a peer of its own (and a loopback one).
TEST_F(FrontDoorTest, ConnectionCapsMakeRoomFromIdleConnections) {
  HttpServerOptions options;
  options.loopback_room = {12, 4};
  start(options);

  std::vector<tcp::socket> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(connect("127.0.0.2"));
  auto newcomer = connect("127.0.0.2");
  EXPECT_EQ(get_hello(newcomer).rfind("HTTP/1.1 200", 0), 0u) << "a new client of a full peer gets in";
  EXPECT_TRUE(closed_without_answer(idle.front())) << "the oldest idle one made room";

  // Four connections in the middle of their header are busy, not idle.
  std::vector<tcp::socket> busy;
  for (int i = 0; i < 4; ++i) {
    busy.push_back(connect("127.0.0.3"));
    asio::write(busy.back(), asio::buffer(std::string("GET /hello HTTP/1.1\r\n")));
  }
  std::this_thread::sleep_for(200ms);  // let the server see their first bytes
  auto refused = connect("127.0.0.3");
  EXPECT_TRUE(closed_without_answer(refused)) << "no idle connection to close: the new one is refused";
  auto other_peer = connect("127.0.0.4");
  EXPECT_EQ(get_hello(other_peer).rfind("HTTP/1.1 200", 0), 0u) << "another peer still has room";
  for (auto& socket : busy) {
    asio::write(socket, asio::buffer(std::string("Host: x\r\n\r\n")));
    EXPECT_EQ(read_head(socket).rfind("HTTP/1.1 200", 0), 0u) << "busy connections were kept";
  }
}

// Strangers (here 127.x addresses counted as network peers) hold little:
// an address at its cap is refused, a newcomer gets in past a full room by
// closing the oldest of the busiest address, half-sent as it is, and a
// connection whose request was admitted moves to the colleagues' room,
// where no stranger reaches it.
TEST_F(FrontDoorTest, StrangersCannotTakeTheRoomOfOthers) {
  HttpServerOptions options;
  options.loopback_has_own_room = false;
  options.stranger_room = {6, 3};
  options.colleague_room = {8, 4};
  start(options);
  auto stranger_count = [&] {
    std::promise<std::size_t> count;
    asio::post(loop_, [&] { count.set_value(server_->stranger_count()); });
    return count.get_future().get();
  };
  // The server accepts a moment after the client's connect returns.
  auto strangers_become = [&](std::size_t n) {
    for (int i = 0; i < 200 && stranger_count() != n; ++i) std::this_thread::sleep_for(10ms);
    return stranger_count() == n;
  };

  auto colleague = connect("127.0.0.9");
  EXPECT_EQ(get_hello(colleague).rfind("HTTP/1.1 200", 0), 0u);

  auto half_sent = [&](const char* source) {
    auto socket = connect(source);
    asio::write(socket, asio::buffer(std::string("GET /hello HTTP/1.1\r\nHo")));
    return socket;
  };
  std::vector<tcp::socket> flood;
  for (const char* source : {"127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3"})
    flood.push_back(half_sent(source));
  EXPECT_TRUE(strangers_become(5));
  auto over_cap = connect("127.0.0.2");
  EXPECT_TRUE(closed_without_answer(over_cap)) << "the address is at its cap";
  flood.push_back(half_sent("127.0.0.5"));
  EXPECT_TRUE(strangers_become(6));

  // The room is full: a newcomer still gets its answer, and the busiest
  // address gave up its oldest for it.
  auto newcomer = connect("127.0.0.4");
  EXPECT_EQ(get_hello(newcomer).rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_TRUE(closed_without_answer(flood.front()));
  EXPECT_EQ(get_hello(colleague).rfind("HTTP/1.1 200", 0), 0u) << "the colleague's connection was kept";
  for (int i = 0; i < 6; ++i) flood.push_back(half_sent(i % 2 ? "127.0.0.2" : "127.0.0.3"));
  EXPECT_EQ(get_hello(newcomer).rfind("HTTP/1.1 200", 0), 0u) << "an admitted connection is no stranger";
  EXPECT_EQ(get_hello(colleague).rfind("HTTP/1.1 200", 0), 0u);

  // The flood ends: its room is free at once.
  flood.clear();
  EXPECT_TRUE(strangers_become(0));
}

TEST_F(FrontDoorTest, IdleConnectionsAndSlowHeadersAreClosed) {
  HttpServerOptions options;
  options.idle_limit = 300ms;
  options.header_time_limit = 300ms;
  start(options);
  auto kept_alive = connect();
  EXPECT_EQ(get_hello(kept_alive).rfind("HTTP/1.1 200", 0), 0u);
  auto silent = connect();
  auto slow = connect();
  asio::write(slow, asio::buffer(std::string("GET /hello HTTP/1.1\r\nHost")));
  for (auto* socket : {&kept_alive, &silent, &slow}) EXPECT_TRUE(closed_without_answer(*socket));
  EXPECT_TRUE([&] {
    for (int i = 0; i < 100; ++i) {
      std::promise<std::size_t> count;
      asio::post(loop_, [&] { count.set_value(server_->connection_count()); });
      if (count.get_future().get() == 0) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }()) << "the server forgets closed connections";
}

// A body is cut only when it pauses beyond the body idle limit, never for
// its total time: here it takes more than five idle limits to arrive whole.
TEST_F(FrontDoorTest, ASlowBodyArrivesAndOnlyAPauseCutsIt) {
  HttpServerOptions options;
  options.body_idle_limit = 300ms;
  start(options);
  const std::string piece(1000, 'p');
  auto slow = connect();
  asio::write(slow, asio::buffer("POST /file HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(10 * piece.size()) +
                                 "\r\n\r\n"));
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(180ms);
    asio::write(slow, asio::buffer(piece));
  }
  EXPECT_GT(std::chrono::steady_clock::now() - began, 5 * options.body_idle_limit);
  std::string buffer;
  auto n = asio::read_until(slow, asio::dynamic_buffer(buffer), "}");
  EXPECT_NE(buffer.substr(0, n).find(R"({"file":10000,"memory":0})"), std::string::npos) << buffer;

  auto paused = connect();
  asio::write(paused, asio::buffer("POST /file HTTP/1.1\r\nHost: x\r\nContent-Length: 2000\r\n\r\n" + piece));
  EXPECT_TRUE(closed_without_answer(paused)) << "a pause past the limit ends the upload";
  // The session removes the cut body as it unwinds, which on a loaded
  // machine may come a moment after the client saw the close.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!std::filesystem::is_empty(uploads_) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(std::filesystem::is_empty(uploads_)) << "the cut body left nothing behind";
}

}  // namespace
}  // namespace tessaro::web
