/*
 * Decides which addresses the updater accepts and builds its requests with the https-only rule
 * set.
 */
#include "update/update_transport.hpp"

#include "platform/env_var.hpp"

namespace tessaro::update {

bool is_https_address(std::string_view url) {
  static constexpr std::string_view scheme = "https://";
  if (url.size() <= scheme.size()) return false;
  // The scheme matches in either case: 'H' (72) plus 32 is 'h' (104).
  for (size_t i = 0; i < scheme.size(); ++i) {
    const char c = url[i];
    if ((c >= 'A' && c <= 'Z' ? c + 32 : c) != scheme[i]) return false;
  }
  const char first = url[scheme.size()];
  return first != '/' && first != '?' && first != '#' && first != ':';
}

platform::HttpsRequest update_request(std::string url, std::chrono::milliseconds timeout) {
  platform::HttpsRequest request;
  request.url = std::move(url);
  request.timeout = timeout;
  request.https_only = true;
  if (auto ca = platform::env_var("TESSARO_UPDATE_CA_FILE"); ca && !ca->empty()) request.ca_file = *ca;
  return request;
}

}  // namespace tessaro::update
