// The ledger POST; see ledger_endpoint.hpp. The HTTPS client's own redirect
// following is off for this request: libcurl would send a custom header such
// as x-api-key to whatever host a redirect names.
#include "balances/ledger_endpoint.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "core/json_text.hpp"

namespace tessaro::balances {

namespace {

// Posts JSON with the API key to a URL and follows redirects itself, so that the key stays with
// the scheme, host and port it was meant for. Before a request goes out, its target has to pass
// ledger_url_refusal; a redirect target is also compared with the origin of the first URL. The
// functions keep no state between calls, and a failure comes back as text, success as an empty
// string.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  Origin o{core::to_lower(parsed->scheme()), core::to_lower(parsed->host()), std::string(parsed->port())};
  // Fills in the default port, so that an https URL without a port equals the same one with :443
  // when origins are compared.
  if (o.port.empty()) o.port = o.scheme == "https" ? "443" : "80";
  return o;
}

bool loopback_host(const std::string& host) {
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  // The prefix alone is not enough: a host name such as "127.abc.test" also starts with it, but
  // its letters rule it out.
  return host.rfind("127.", 0) == 0 && host.find_first_not_of("0123456789.") == std::string::npos;
}

}  // namespace

std::string ledger_url_refusal(const std::string& url) {
  auto origin = origin_of(url);
  if (!origin || origin->host.empty()) return "indirizzo Ledger non valido";
  if (origin->scheme == "https") return {};
  if (origin->scheme == "http" && loopback_host(origin->host)) return {};
  if (origin->scheme == "http")
    return fmt::format("indirizzo http:// non locale ({}): la chiave viaggerebbe in chiaro, serve https://",
                       origin->host);
  return fmt::format("schema non ammesso ({})", origin->scheme);
}

std::string post_to_ledger(const std::string& url, const std::string& token, const std::string& json,
                           const HttpsTransport& transport) {
  std::string target = url;
  const auto first = origin_of(url);
  // Hop 0 is the first request, so five redirects make six requests; a redirect in the sixth
  // answer ends the loop with the error below.
  for (int hop = 0; hop <= 5; ++hop) {
    if (auto refusal = ledger_url_refusal(target); !refusal.empty()) return refusal;
    platform::HttpsRequest request;
    request.method = "POST";
    request.url = target;
    request.headers = {{"Content-Type", "application/json"}, {"x-api-key", token}};
    request.body = json;
    request.timeout = std::chrono::seconds(10);
    request.follow_redirects = false;
    const platform::HttpsResponse response = transport(request);
    if (!response.error.empty()) return response.error;
    if (response.status >= 200 && response.status < 300) return {};
    // These are repeated as a POST with the same body, 303 included. Another status outside 2xx,
    // such as 304, ends the call as a failure.
    const bool redirect = response.status == 301 || response.status == 302 || response.status == 303 ||
                          response.status == 307 || response.status == 308;
    if (!redirect) return fmt::format("HTTP {}", response.status);
    auto location = platform::find_header(response.headers, "Location");
    if (!location) return fmt::format("HTTP {} senza Location", response.status);
    // Location may be relative, so it is resolved against the URL just requested: "/b" keeps that
    // URL's scheme, host and port.
    auto base = boost::urls::parse_uri(target);
    auto ref = boost::urls::parse_uri_reference(*location);
    if (!base || !ref) return "reindirizzamento non valido";
    boost::urls::url next;
    if (!boost::urls::resolve(*base, *ref, next)) return "reindirizzamento non valido";
    const auto next_origin = origin_of(std::string(next.buffer()));
    if (!next_origin || !first || !(*next_origin == *first))
      return fmt::format("reindirizzamento verso un altro host ({}) non seguito: la chiave resta qui",
                         next_origin ? next_origin->host : std::string("?"));
    target = std::string(next.buffer());
  }
  return "troppi reindirizzamenti";
}

}  // namespace tessaro::balances
