// GET "/api/server-info": where the service can be reached, and for the
// user at this PC the links with the access token for colleagues.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tessaro::web {

class App;

// This machine's LAN IPv4 addresses, best first, possibly repeated or
// loopback; the route drops those and keeps the order. Empty or an exception
// when they cannot be read.
using HostAddressLookup = std::function<boost::asio::awaitable<std::vector<std::string>>()>;

// From the network interfaces (the host name may resolve to 127.0.1.1 only).
boost::asio::awaitable<std::vector<std::string>> own_lan_addresses();

void register_server_info_routes(App& app, HostAddressLookup lookup = own_lan_addresses);

}  // namespace tessaro::web
