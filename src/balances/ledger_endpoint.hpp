// The one request to the remote ledger, in its safe form: the API key goes
// only over HTTPS with a verified certificate or to this machine, and a
// redirect is followed only to the same host.
#pragma once

#include <functional>
#include <string>

#include "platform/https_client.hpp"

namespace tessaro::balances {

using HttpsTransport = std::function<platform::HttpsResponse(const platform::HttpsRequest&)>;

// Why `url` may not carry the key, or empty when it may: https://, or
// http:// to a loopback address ("localhost", 127.x.x.x, [::1]).
std::string ledger_url_refusal(const std::string& url);

// Posts `json` to `url` with the key in "x-api-key"; blocking. Redirects are
// followed (up to 5) only to the same scheme, host and port; the error text
// (never holding the key) or empty on a 2xx answer.
std::string post_to_ledger(const std::string& url, const std::string& token, const std::string& json,
                           const HttpsTransport& transport);

}  // namespace tessaro::balances
