// How the updater talks to its host: https:// only (for the address and
// every redirect), certificates always verified. TESSARO_UPDATE_CA_FILE
// names a PEM file of authorities to trust instead of the system's (tests
// serve their own CA); verification itself has no switch.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/https_client.hpp"

namespace tessaro::update {

// True for an https:// address with a host; plain http:// and anything
// else is refused.
bool is_https_address(std::string_view url);

// A GET of `url` with the updater's TLS rules and `timeout` for each wait.
platform::HttpsRequest update_request(std::string url, std::chrono::milliseconds timeout);

}  // namespace tessaro::update
