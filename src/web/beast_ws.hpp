// Internal to the server: turns an upgrade request on an open connection
// into a WsConnection. Kept apart from http_server.cpp so that Beast's
// WebSocket templates compile in their own translation unit.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "web/ws_connection.hpp"

namespace tessaro::web::detail {

struct AcceptedWebSocket {
  std::shared_ptr<WsConnection> connection;  // null when the handshake failed
  std::function<void()> abort;               // closes the socket at once
};

boost::asio::awaitable<AcceptedWebSocket> accept_websocket(
    boost::beast::tcp_stream stream, const boost::beast::http::request<boost::beast::http::string_body>& request,
    std::size_t message_limit);

}  // namespace tessaro::web::detail
