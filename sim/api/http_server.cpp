// The inspection API's HTTP transport (Beast), one coroutine per connection.
#include "api/http_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace tessaro::sim {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

// Accepts loopback connections and passes each request to the handler as plain values. listen()
// opens the acceptor and starts accept_loop, which starts one serve coroutine per connection. All
// of them share State through a shared_ptr, so acceptor and handler outlive the HttpServer while a
// coroutine still runs. stop() closes the acceptor, which ends accept_loop but leaves open
// connections to finish by themselves.
struct HttpServer::State {
    explicit State(asio::any_io_executor ex, HttpHandler h) : acceptor(ex), handler(std::move(h)) {}
    tcp::acceptor acceptor;
    HttpHandler handler;
};

namespace {

// 16 MiB. A larger body makes the read fail, and the connection then ends without a response.
constexpr std::size_t BODY_LIMIT = 16 * 1024 * 1024;

asio::awaitable<void> serve(std::shared_ptr<HttpServer::State> state, tcp::socket socket) {
    // Kept across requests, because a read may take in the first bytes of the next one.
    boost::beast::flat_buffer buffer;
    for (;;) {
        boost::system::error_code ec;
        // A parser holds a single message, so each request needs a new one.
        http::request_parser<http::string_body> parser;
        parser.body_limit(BODY_LIMIT);
        co_await http::async_read(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        auto& req = parser.get();
        HttpResponse answer;
        try {
            answer = state->handler(HttpRequest{std::string(req.method_string()), std::string(req.target()), req.body()});
        } catch (const std::exception& e) {
            answer = HttpResponse{500, std::string(R"({"error":"internal error"})")};
        }
        http::response<http::string_body> res{static_cast<http::status>(answer.status), req.version()};
        res.set(http::field::content_type, answer.content_type);
        res.keep_alive(req.keep_alive());
        res.body() = std::move(answer.body);
        // Sets Content-Length from the body, so it has to follow the body assignment.
        res.prepare_payload();
        co_await http::async_write(socket, res, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || !res.keep_alive()) break;
    }
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
}

asio::awaitable<void> accept_loop(std::shared_ptr<HttpServer::State> state) {
    while (state->acceptor.is_open()) {
        boost::system::error_code ec;
        auto socket = co_await state->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            // Closing the acceptor is what ends the loop; any other accept error is passed over.
            if (!state->acceptor.is_open()) break;
            continue;
        }
        asio::co_spawn(state->acceptor.get_executor(), serve(state, std::move(socket)), asio::detached);
    }
}

}  // namespace

HttpServer::HttpServer(asio::any_io_executor ex, HttpHandler handler)
    : state_(std::make_shared<State>(std::move(ex), std::move(handler))) {}

HttpServer::~HttpServer() { stop(); }

std::string HttpServer::listen(std::uint16_t port) {
    boost::system::error_code ec;
    tcp::endpoint where(asio::ip::address_v4::loopback(), port);
    auto& a = state_->acceptor;
    a.open(where.protocol(), ec);
    // Each step runs only if those before it succeeded, so ec keeps the first error.
    if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a.bind(where, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        // Leaves the acceptor closed, so that listen() can be tried again, perhaps with another
        // port.
        a.close();
        return "127.0.0.1:" + std::to_string(port) + ": " + ec.message();
    }
    asio::co_spawn(a.get_executor(), accept_loop(state_), asio::detached);
    return {};
}

// Gives the port the system chose after listen(0), and 0 while the acceptor is not open.
std::uint16_t HttpServer::port() const {
    boost::system::error_code ec;
    auto ep = state_->acceptor.local_endpoint(ec);
    return ec ? 0 : ep.port();
}

void HttpServer::stop() {
    boost::system::error_code ec;
    state_->acceptor.close(ec);
}

}  // namespace tessaro::sim
