// A small HTTP/1.1 server on loopback for the inspection API: plain request
// and response values in, so that only this file instantiates Beast.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tessaro::sim {

struct HttpRequest {
    std::string method;  // "GET", "POST", ...
    std::string target;  // path and query
    std::string body;
};

struct HttpResponse {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

class HttpServer {
public:
    HttpServer(boost::asio::any_io_executor ex, HttpHandler handler);
    ~HttpServer();
    // Listens on 127.0.0.1:port (0 = any free port); the error text on failure.
    std::string listen(std::uint16_t port);
    std::uint16_t port() const;
    void stop();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace tessaro::sim
