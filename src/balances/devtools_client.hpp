// The two exchanges with a phone's Chrome DevTools endpoint, reached through
// a local adb forward: the target list (GET /json) and one WebSocket
// request/answer. Beast stays inside devtools_client.cpp.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/asio.hpp"

namespace tessaro::balances {

// The body of GET /json on 127.0.0.1:port (at most 65536 bytes, 3 s to
// connect and 3 s to read); empty when there is no body. Stops reading once
// Content-Length bytes are in: Chrome keeps the connection open.
core::awaitable<std::string> devtools_get_targets(int port);

// Opens the target's WebSocket through 127.0.0.1:port (the URL's host and
// port are Chrome's own view, so only its path and host name are used),
// sends `request` and returns the first answer whose "id" equals
// `request_id` (each message within 5 s); absent on any failure.
core::awaitable<std::optional<nlohmann::json>> devtools_request(int port, std::string ws_url, std::string request,
                                                               int request_id);

}  // namespace tessaro::balances
