// The two exchanges with a phone's Chrome DevTools endpoint: the target list
// (GET /json) and one WebSocket request/answer. The endpoint is reached
// through a local adb forward (a port on 127.0.0.1), or through a stream
// opened for each exchange (a phone of another PC: its socket over that
// PC's adb server). Beast stays inside devtools_client.cpp.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include <nlohmann/json.hpp>

#include "core/asio.hpp"

namespace tessaro::balances {

// A fresh stream to the phone's DevTools socket, or null when none opened.
using DevtoolsOpener = std::function<core::awaitable<std::shared_ptr<boost::asio::ip::tcp::socket>>()>;

// How the exchanges reach DevTools: `open` for each connection, and the
// Host header Chrome is sent (it answers only an address or "localhost"
// there, and builds its WebSocket URLs from it).
struct DevtoolsLink {
  DevtoolsOpener open;
  std::string host;
};

// A connection to 127.0.0.1:port (a local forward), within 3 s.
DevtoolsLink loopback_devtools(int port);

// The body of GET /json on 127.0.0.1:port, or over the link (at most 65536
// bytes, 3 s to connect and 3 s to read); empty when there is no body. Stops reading once
// Content-Length bytes are in: Chrome keeps the connection open.
core::awaitable<std::string> devtools_get_targets(int port);
core::awaitable<std::string> devtools_get_targets(DevtoolsLink link);

// Opens the target's WebSocket through 127.0.0.1:port or the link (the URL's host and
// port are Chrome's own view, so only its path and host name are used),
// sends `request` and returns the first answer whose "id" equals
// `request_id` (each message within 5 s); absent on any failure.
core::awaitable<std::optional<nlohmann::json>> devtools_request(int port, std::string ws_url, std::string request,
                                                               int request_id);
core::awaitable<std::optional<nlohmann::json>> devtools_request(DevtoolsLink link, std::string ws_url,
                                                               std::string request, int request_id);

}  // namespace tessaro::balances
