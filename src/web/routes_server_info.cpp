// Where the service can be reached (GET "/api/server-info"). The user at
// this PC also gets the links for colleagues, which carry the access token;
// a client on the network never sees the token here.
#include "web/routes_server_info.hpp"

#include <algorithm>
#include <cctype>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/lan_addresses.hpp"
#include "streaming/native_viewer.hpp"
#include "web/access.hpp"
#include "web/app.hpp"

namespace tessaro::web {
namespace {

namespace asio = boost::asio;

const char* const NOTE_LOOPBACK_ONLY =
    "I colleghi non possono collegarsi: Tessaro ascolta solo su questo PC (host \"{}\"). Per aprirlo agli altri "
    "PC della rete riavvia Tessaro con --host 0.0.0.0 (o senza --host), oppure imposta \"host\": \"0.0.0.0\" "
    "nelle impostazioni (config.json) e riavvialo.";
const char* const NOTE_IPV6_ANY =
    "Tessaro ascolta su tutti gli indirizzi IPv6 (host \"::\"): per un link valido per i colleghi riavvia "
    "Tessaro con --host 0.0.0.0 (o senza --host), oppure imposta \"host\": \"0.0.0.0\" nelle impostazioni "
    "(config.json) e riavvialo.";
const char* const NOTE_NO_LAN_ADDRESS =
    "Nessun indirizzo di rete trovato per questo PC: collegalo alla rete locale e riapri questo pannello.";
const char* const NOTE_NO_TOKEN =
    "Nessun codice di accesso impostato: dalla rete chiunque apre la dashboard con l'indirizzo del PC, "
    "senza link speciale";

bool is_wildcard_v4(const std::string& host) { return host == "0.0.0.0" || host.empty(); }

std::string unbracketed(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// An IPv6 literal needs brackets in a URL, or its colons read as the port.
std::string url_host(const std::string& host) {
  const std::string bare = unbracketed(host);
  return bare.find(':') != std::string::npos ? "[" + bare + "]" : bare;
}

std::string http_url(const std::string& host, int port) { return fmt::format("http://{}:{}", url_host(host), port); }

bool loopback_only(const std::string& host) {
  const std::string bare = unbracketed(host);
  return bare == "localhost" || is_loopback_address(bare);
}

// The token as a query value: everything but the unreserved characters
// escaped, so any token survives the query parser of the access check.
std::string query_escaped(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Without 127.x, each address once, in the order found (the platform puts
// private addresses first and virtual bridges last).
std::vector<std::string> lan_addresses(const std::vector<std::string>& found) {
  std::vector<std::string> kept;
  for (const auto& a : found) {
    if (a.empty() || a.rfind("127.", 0) == 0) continue;
    if (std::find(kept.begin(), kept.end(), a) == kept.end()) kept.push_back(a);
  }
  return kept;
}

std::vector<std::string> urls_for(const std::string& host, int port, const std::vector<std::string>& addresses) {
  std::vector<std::string> urls;
  if (host == "0.0.0.0") {
    for (const auto& address : addresses) urls.push_back(http_url(address, port));
  } else {
    urls.push_back(http_url(host, port));
  }
  return urls;
}

// The links for colleagues, from where the service really listens (a
// "--host" or a port taken after a busy one differ from the settings).
void add_access_links(nlohmann::ordered_json& body, const App& app, const std::vector<std::string>& addresses) {
  const std::string host = app.listen_host.empty() ? app.settings.host : app.listen_host;
  const int port = app.listen_port > 0 ? app.listen_port : app.settings.port;
  const std::string& token = app.settings.access_token;

  std::vector<std::string> links;
  std::string note;
  if (loopback_only(host)) {
    note = fmt::format(fmt::runtime(NOTE_LOOPBACK_ONLY), host);
  } else if (unbracketed(host) == "::") {
    note = NOTE_IPV6_ANY;
  } else {
    // An empty host listens on every IPv4 address, as "0.0.0.0" does.
    const auto urls = urls_for(is_wildcard_v4(host) ? "0.0.0.0" : host, port, addresses);
    if (urls.empty()) {
      note = NOTE_NO_LAN_ADDRESS;
    } else if (token.empty()) {
      note = fmt::format("{}: {}.", NOTE_NO_TOKEN, fmt::join(urls, ", "));
    } else {
      for (const auto& url : urls) links.push_back(url + "/?" + TOKEN_PARAM + "=" + query_escaped(token));
    }
  }
  body["access_urls"] = links;
  if (!note.empty()) body["access_note"] = note;
}

asio::awaitable<HttpResponse> server_info(const App& app, const HttpRequest& req, const HostAddressLookup& lookup) {
  const std::string host = app.settings.host;
  const int port = app.settings.port;
  std::vector<std::string> found;
  try {
    found = co_await lookup();
  } catch (...) {
    // A name that does not resolve leaves the list empty.
  }
  const auto addresses = lan_addresses(found);

  auto host_header = req.header("host");
  nlohmann::ordered_json body = {
      {"host", host},
      {"port", port},
      {"local_urls", urls_for(host, port, addresses)},
      {"current_url", host_header ? "http://" + std::string(*host_header) : http_url(host, port)},
  };
  if (req.peer_is_loopback) {
    add_access_links(body, app, addresses);
    // The native window opens on this PC's screen: only its own user is
    // offered it.
    body["native_viewer"] = streaming::NativeViewerManager::find_scrcpy(app.settings.adb_path).has_value();
  }
  co_return json_response(200, body);
}

}  // namespace

asio::awaitable<std::vector<std::string>> own_lan_addresses() {
  // A read of the interface table: no name server, no wait.
  co_return platform::lan_ipv4_addresses();
}

void register_server_info_routes(App& app, HostAddressLookup lookup) {
  app.router().get("/api/server-info",
                   [&app, lookup = std::move(lookup)](HttpRequest& req) -> asio::awaitable<HttpResponse> {
                     return server_info(app, req, lookup);
                   });
}

}  // namespace tessaro::web
