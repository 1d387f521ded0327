// GET "/api/server-info": where the service can be reached, and for the
// user at this PC the links with the access token for colleagues.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tessaro::web {

class App;

// The IPv4 addresses this machine's host name resolves to, in any order and
// possibly repeated or loopback; the route filters and sorts them. Empty or
// an exception when the name does not resolve.
using HostAddressLookup = std::function<boost::asio::awaitable<std::vector<std::string>>()>;

// Resolves the machine's own host name on the resolver's thread, so the
// service loop never waits for a slow name server.
boost::asio::awaitable<std::vector<std::string>> resolve_own_ipv4_addresses();

void register_server_info_routes(App& app, HostAddressLookup lookup = resolve_own_ipv4_addresses);

}  // namespace tessaro::web
