// The whole service in-process on an ephemeral port, spoken to over real
// HTTP and WebSocket connections with Beast's client.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "logging/log_manager.hpp"
#include "web/app.hpp"
#include "web/http_server.hpp"
#include "web/routes.hpp"
#include "web/service.hpp"

namespace tessaro::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Routes only this test registers: a body echo and a WebSocket echo that
// also answers "burst N" with N binary messages sent at once from N tasks.
void add_test_routes(App& app) {
  // Both values come back in the JSON answer, so a client can check what the server made of the
  // connection and the body.
  app.router().post("/test/echo", [](HttpRequest& req) -> asio::awaitable<HttpResponse> {
    co_return json_response(200, {{"body", req.body}, {"loopback", req.peer_is_loopback}});
  });
  // Puts the decoded query value into a header as it is, so that whatever happens to control
  // characters happens in the server's own writing of the response. The request must carry a name
  // parameter.
  app.router().get("/test/header", [](HttpRequest& req) -> asio::awaitable<HttpResponse> {
    HttpResponse res = ok();
    res.headers.emplace("Content-Disposition", "attachment; filename=\"" + std::string(*req.query_value("name")) + "\"");
    co_return res;
  });
  app.router().add_websocket(
      "/ws/echo/{name}", [](HttpRequest& req, std::shared_ptr<WsConnection> ws) -> asio::awaitable<void> {
        co_await ws->send_text("ciao " + req.path_param("name"));
        // The loop ends when receive() yields no message, and the handler then returns in the same
        // way as for "end".
        while (auto msg = co_await ws->receive()) {
          if (!msg->binary && msg->data == "bye") {
            co_await ws->close(WS_CLOSE_POLICY_VIOLATION, "fine");
            co_return;
          }
          if (!msg->binary && msg->data == "end") co_return;
          if (!msg->binary && msg->data == "throw") throw std::runtime_error("guasto");
          // rfind with start position 0 can only match at the beginning, so this is a prefix test.
          // For "burst 12", substr(6) leaves "12" and n becomes 12.
          if (!msg->binary && msg->data.rfind("burst ", 0) == 0) {
            int n = std::stoi(msg->data.substr(6));
            // One payload of 262144 bytes is shared by all the tasks instead of being copied for
            // each.
            auto shared = std::make_shared<const std::string>(std::string(256 * 1024, 'v'));
            auto executor = co_await asio::this_coro::executor;
            // The lambda itself is handed to co_spawn, not the awaitable from calling it, so its
            // captures live as long as the task. Each task owns a share of ws and of the payload,
            // because nothing here waits for the detached tasks.
            for (int i = 0; i < n; ++i)
              asio::co_spawn(
                  executor, [ws, shared]() -> asio::awaitable<void> { co_await ws->send_binary(shared); },
                  asio::detached);
            // Skips the echo below, so the client gets exactly n messages back for a burst.
            continue;
          }
          // The echo keeps the kind of the message, text or binary. Moving the data out is fine
          // because msg is replaced on the next pass.
          if (msg->binary)
            co_await ws->send_binary(std::make_shared<const std::string>(std::move(msg->data)));
          else
            co_await ws->send_text(std::move(msg->data));
        }
      });
}

// The application without its managers (whose hooks would start adb): the
// server, the access checks and the hooks are what these tests are about.
std::shared_ptr<App> bare_app() {
  auto app = std::make_shared<App>(config::AppSettings{});
  register_page_routes(*app);
  register_info_routes(*app);
  add_test_routes(*app);
  return app;
}

// Runs a WebService on its own thread while the test body acts as a blocking client on the test
// thread. SetUp returns only once the port is known. The service thread writes result_, so a test
// may read it only after stop() has joined that thread.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port; the real number arrives through the listening
    // callback.
    service_ = std::make_unique<WebService>("127.0.0.1", 0);
    std::promise<std::uint16_t> listening;
    auto port = listening.get_future();
    // The callback runs on the service thread and hands the port over through the promise. A
    // promise takes a value only once, so the callback must fire once per run.
    service_->on_listening([&listening](std::uint16_t p) { listening.set_value(p); });
    service_->set_app_factory([](std::string*) { return bare_app(); });
    thread_ = std::thread([this] { result_ = service_->run(); });
    // The wait is bounded so that a service that never listens fails the test instead of hanging
    // it. A fatal failure in SetUp skips the test body.
    ASSERT_EQ(port.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    port_ = port.get();
  }
  void TearDown() override { stop(); }
  // May be called twice: a test can stop the service itself, and TearDown then finds the thread no
  // longer joinable and returns. The join must happen before the fixture is destroyed, since
  // destroying a joinable std::thread terminates the program.
  void stop() {
    if (!thread_.joinable()) return;
    service_->request_stop();
    thread_.join();
  }

  tcp::socket connect() {
    tcp::socket socket(client_loop_);
    socket.connect({asio::ip::make_address("127.0.0.1"), port_});
    return socket;
  }
  // Sends one request and blocks until its whole response is read. The request is taken by value,
  // so the Host header and the length set by prepare_payload do not show in the caller's copy. The
  // stream stays open for the next exchange.
  http::response<http::string_body> exchange(beast::tcp_stream& stream, http::request<http::string_body> req) {
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    return res;
  }

  // Never run: the client uses blocking calls only, and its sockets just need a context to belong
  // to.
  asio::io_context client_loop_;
  std::unique_ptr<WebService> service_;
  std::thread thread_;
  // Starts as something other than "", which is what a run without error returns, so a run that
  // never finished cannot pass for a good one.
  std::string result_ = "not run";
  std::uint16_t port_ = 0;
};

TEST_F(ServiceTest, AnswersHttpWithKeepAliveAndAccessChecks) {
  beast::tcp_stream stream(connect());
  auto version = exchange(stream, {http::verb::get, "/api/version", 11});
  EXPECT_EQ(version.result_int(), 200);
  EXPECT_EQ(version[http::field::content_type], "application/json");
  EXPECT_EQ(version.body(), R"({"version":"0.1.109"})");
  EXPECT_TRUE(version.keep_alive());

  // The same connection carries the next request, body included.
  http::request<http::string_body> post{http::verb::post, "/test/echo?x=1", 11};
  post.body() = "dati";
  auto echoed = exchange(stream, post);
  EXPECT_EQ(echoed.body(), R"({"body":"dati","loopback":true})");

  http::request<http::string_body> foreign{http::verb::get, "/api/version", 11};
  foreign.set(http::field::origin, "http://evil.example");
  auto refused = exchange(stream, foreign);
  EXPECT_EQ(refused.result_int(), 403);
  EXPECT_EQ(refused.body(), R"({"error":"origine non consentita"})");
  EXPECT_FALSE(refused.keep_alive()) << "a refusal ends its connection";

  beast::tcp_stream next(connect());
  auto missing = exchange(next, {http::verb::get, "/api/nothing", 11});
  EXPECT_EQ(missing.result_int(), 404);

  // Text from the request cannot start headers of its own.
  auto injected = exchange(next, {http::verb::get, "/test/header?name=a%0D%0ASet-Cookie:%20x=1", 11});
  EXPECT_EQ(injected.count(http::field::set_cookie), 0u);
  EXPECT_EQ(injected[http::field::content_disposition], "attachment; filename=\"a  Set-Cookie: x=1\"");
}

TEST_F(ServiceTest, WebSocketRoutesCarryTextBinaryAndCloseCodes) {
  websocket::stream<beast::tcp_stream> ws(connect());
  // %3A is an encoded colon. The greeting must show "R58:1", so the path parameter has to reach
  // the handler decoded.
  ws.handshake("127.0.0.1:" + std::to_string(port_), "/ws/echo/R58%3A1");
  beast::flat_buffer buffer;
  ws.read(buffer);
  EXPECT_TRUE(ws.got_text());
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "ciao R58:1");

  // 3145735 bytes: large, and with the extra 7 not a multiple of any even block size.
  std::string big(3 * 1024 * 1024 + 7, '\0');
  // The product is cut to one byte, so i = 9 gives 279 and is stored as 23. The pattern runs
  // through all 256 byte values, zero included, which a text path would not carry unchanged.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  ws.binary(true);
  ws.write(asio::buffer(big));
  // read() appends to the buffer, so it must be emptied before each message that is compared.
  buffer.clear();
  ws.read(buffer);
  EXPECT_TRUE(ws.got_binary());
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), big);

  // Many senders at once on one connection: every message arrives whole.
  ws.text(true);
  // Depends on the switch back to text mode: sent as binary, "burst 12" would simply be echoed.
  ws.write(asio::buffer(std::string("burst 12")));
  for (int i = 0; i < 12; ++i) {
    buffer.clear();
    ws.read(buffer);
    ASSERT_TRUE(ws.got_binary());
    ASSERT_EQ(buffer.size(), 256u * 1024);
    ASSERT_EQ(beast::buffers_to_string(buffer.data()), std::string(256 * 1024, 'v'));
  }

}

// Each case needs a connection of its own, because its message ends the one it is sent on.
TEST_F(ServiceTest, HowAHandlerEndsShowsInTheCloseCode) {
  struct Case {
    std::string last_message;
    std::uint16_t code;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"bye", WS_CLOSE_POLICY_VIOLATION, "fine"},  // the handler closes itself
      {"end", WS_CLOSE_NORMAL, ""},                // returns with the connection open
      {"throw", WS_CLOSE_INTERNAL_ERROR, ""},      // a failure escapes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last_message);
    websocket::stream<beast::tcp_stream> ws(connect());
    ws.handshake("127.0.0.1:" + std::to_string(port_), "/ws/echo/x");
    beast::flat_buffer buffer;
    ws.read(buffer);  // the greeting
    ws.write(asio::buffer(c.last_message));
    beast::error_code ec;
    // Beast answers the peer's close frame inside this read and reports it as error::closed. Only
    // then does ws.reason() hold the code and text the server sent. The greeting is still in the
    // buffer, which does not matter as its content is not looked at.
    ws.read(buffer, ec);
    EXPECT_EQ(ec, websocket::error::closed);
    EXPECT_EQ(ws.reason().code, c.code);
    EXPECT_EQ(std::string(ws.reason().reason.c_str()), c.reason);
  }
}

// A message may come in fragments, but not in endless empty ones: no size
// limit ever sees those end, so their number is what ends the connection.
TEST_F(ServiceTest, EndlessEmptyContinuationFramesEndTheConnection) {
  // Client frames, masked with a zero key so the payload stays readable.
  auto frame = [](bool fin, char opcode, const std::string& payload) {
    std::string out;
    out += static_cast<char>((fin ? 0x80 : 0x00) | opcode);
    out += static_cast<char>(0x80 | payload.size());
    out += std::string(4, '\0');
    return out + payload;
  };
  struct Case {
    const char* name;
    int empty_fragments;
    bool echoed;
  };
  for (const Case& c : {Case{"a hundred fragments", 100, true}, Case{"twenty thousand", 20000, false}}) {
    SCOPED_TRACE(c.name);
    websocket::stream<beast::tcp_stream> ws(connect());
    ws.handshake("127.0.0.1:" + std::to_string(port_), "/ws/echo/x");
    beast::flat_buffer buffer;
    ws.read(buffer);  // the greeting
    std::string bytes = frame(false, 0x1, "ci");
    for (int i = 0; i < c.empty_fragments; ++i) bytes += frame(false, 0x0, "");
    bytes += frame(true, 0x0, "ao");
    beast::error_code ec;
    asio::write(ws.next_layer(), asio::buffer(bytes), ec);
    buffer.clear();
    ws.next_layer().expires_after(std::chrono::seconds(10));
    ws.read(buffer, ec);
    if (c.echoed) {
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_EQ(beast::buffers_to_string(buffer.data()), "ciao");
    } else {
      EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset || ec == websocket::error::closed)
          << ec.message();
    }
  }
}

TEST_F(ServiceTest, RefusedHandshakeIsNotAccepted) {
  websocket::stream<beast::tcp_stream> ws(connect());
  // The decorator edits the upgrade request before it is sent, which is how a header is added to a
  // handshake.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.set(http::field::origin, "http://evil.example"); }));
  websocket::response_type res;
  beast::error_code ec;
  // This overload also fills in the HTTP response, so the status can be checked after the
  // handshake has failed.
  ws.handshake(res, "127.0.0.1:" + std::to_string(port_), "/ws/echo/x", ec);
  EXPECT_TRUE(ec);
  EXPECT_EQ(res.result_int(), 403);
}

// Covers two kinds of open connection: a WebSocket whose handler is left waiting for a message,
// and an HTTP connection idle between requests.
TEST_F(ServiceTest, StopsFromAnotherThreadWithConnectionsOpen) {
  websocket::stream<beast::tcp_stream> ws(connect());
  ws.handshake("127.0.0.1:" + std::to_string(port_), "/ws/echo/x");
  beast::tcp_stream idle(connect());
  // A full exchange proves that the server has taken up this connection, rather than leaving it in
  // the accept queue when the stop comes.
  auto res = exchange(idle, {http::verb::get, "/api/version", 11});
  ASSERT_EQ(res.result_int(), 200);

  stop();
  // Safe to read here because stop() has joined the service thread.
  EXPECT_EQ(result_, "");
  // Both connections were closed by the server.
  beast::flat_buffer buffer;
  beast::error_code ec;
  ws.read(buffer, ec);  // the greeting, then the end
  // The greeting may have arrived before the stop, in which case the first read succeeds and the
  // second one must fail.
  if (!ec) ws.read(buffer, ec);
  EXPECT_TRUE(ec);
  http::response<http::string_body> after;
  http::read(idle, buffer, after, ec);
  EXPECT_TRUE(ec);
}

// The fixture's service already holds port_, so the second one cannot bind. run() is called on the
// test thread and has to return by itself, as nobody asks it to stop.
TEST_F(ServiceTest, ABusyPortEndsTheRunWithItsError) {
  WebService second("127.0.0.1", port_);
  second.set_app_factory([](std::string*) { return bare_app(); });
  std::string error = second.run();
  EXPECT_NE(error, "");
}

// The server alone with a small body limit, spoken to over a raw socket.
class RawServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto router = std::make_shared<Router>();
    router->post(
        "/upload",
        [](HttpRequest& req) -> asio::awaitable<HttpResponse> {
          co_return json_response(200, {{"size", req.body.size()}});
        },
        BodyPolicy{1024, false});
    server_ = std::make_unique<HttpServer>(loop_.get_executor(), router);
    // Listening comes before the thread starts, so local_port() is already valid when a test
    // connects.
    ASSERT_EQ(server_->listen("127.0.0.1", 0), "");
    // Queued before the loop runs: a loop without work would return from run() at once.
    asio::co_spawn(loop_, server_->serve(), asio::detached);
    thread_ = std::thread([this] { loop_.run(); });
  }
  void TearDown() override {
    // Posted so that stop() runs on the loop's thread, not beside it. The join then waits until
    // the loop has no work left, and only after that is the server destroyed.
    asio::post(loop_, [this] { server_->stop(); });
    thread_.join();
    server_.reset();
  }
  tcp::socket connect() {
    tcp::socket socket(client_loop_);
    socket.connect({asio::ip::make_address("127.0.0.1"), server_->local_port()});
    return socket;
  }
  // Everything up to the end of the next header block.
  static std::string read_head(tcp::socket& socket, std::string& buffer) {
    // read_until may take in more bytes than the header block. n counts up to and including the
    // blank line, and the rest stays in the buffer, so calls on one connection must share the same
    // buffer.
    auto n = asio::read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n");
    std::string head = buffer.substr(0, n);
    buffer.erase(0, n);
    return head;
  }

  asio::io_context loop_, client_loop_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
};

// Each step opens its own connection, and the last one repeats a valid upload to show that the
// server still answers after the refusal and the garbage.
TEST_F(RawServerTest, BodyLimitExpectContinueAndGarbage) {
  const std::string head = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: ";
  {
    // A client that waits for "100 Continue" before sending its body.
    auto socket = connect();
    // head ends right after "Content-Length: ", so each request completes it with its own number,
    // here 10 for the ten digits sent later.
    asio::write(socket, asio::buffer(head + "10\r\nExpect: 100-continue\r\n\r\n"));
    std::string buffer;
    EXPECT_EQ(read_head(socket, buffer), "HTTP/1.1 100 Continue\r\n\r\n");
    asio::write(socket, asio::buffer(std::string("0123456789")));
    auto answer = read_head(socket, buffer);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  }
  {
    auto socket = connect();
    // 5000 bytes against the route's limit of 1024, sent without asking first.
    asio::write(socket, asio::buffer(head + "5000\r\n\r\n" + std::string(5000, 'x')));
    std::string buffer;
    auto answer = read_head(socket, buffer);
    EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer;
  }
  {
    // Garbage ends its connection without harming the server.
    auto socket = connect();
    // The blank line at the end completes the header block, so the server has a full but malformed
    // request to judge and is not left waiting for more.
    asio::write(socket, asio::buffer(std::string("\x01\x02 nonsense\r\n\r\n")));
    std::string buffer;
    boost::system::error_code ec;
    asio::read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n", ec);
    // The error means that the connection ended before any complete header block came back.
    EXPECT_TRUE(ec);
  }
  auto socket = connect();
  asio::write(socket, asio::buffer(head + "3\r\n\r\nabc"));
  std::string buffer;
  auto answer = read_head(socket, buffer);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
}

TEST(HttpServerTest, ListensOnAddressesAndNames) {
  struct Case {
    std::string host;
    bool reachable_on_loopback;  // false: listen must fail
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", true},
      {"0.0.0.0", true},
      {"", true},
      {"localhost", true},
      {"192.0.2.1", false},  // an address this machine does not have
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    asio::io_context loop;
    HttpServer server(loop.get_executor(), std::make_shared<Router>());
    // An empty string means success; otherwise the return value is the error text.
    auto error = server.listen(c.host, 0);
    if (!c.reachable_on_loopback) {
      EXPECT_NE(error, "");
      continue;
    }
    ASSERT_EQ(error, "");
    tcp::socket client(loop);
    boost::system::error_code ec;
    // The loop is never run and nothing accepts. The connection still succeeds because the system
    // completes it for a listening socket.
    client.connect({asio::ip::make_address("127.0.0.1"), server.local_port()}, ec);
    EXPECT_FALSE(ec) << ec.message();
  }
}

TEST(WebServiceTest, StopRequestedBeforeRunStillRunsBothHooks) {
  WebService service("127.0.0.1", 0);
  service.set_app_factory([](std::string*) { return bare_app(); });
  // The log history is shared by the whole process, so entries left by earlier tests are counted
  // first and skipped below.
  const auto before = logs().history(0).size();
  service.request_stop();
  EXPECT_EQ(service.run(), "");
  std::vector<std::string> messages;
  auto history = logs().history(0);
  for (std::size_t i = before; i < history.size(); ++i) messages.push_back(history[i]["message"]);
  ASSERT_FALSE(messages.empty());
  // Only the first and last new messages are fixed; others may lie between them.
  EXPECT_EQ(messages.front(), "Tessaro avviato");
  EXPECT_EQ(messages.back(), "Tessaro fermato");
}

}  // namespace
}  // namespace tessaro::web
