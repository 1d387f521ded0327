// Host, origin and token checks; see access.hpp.
#include "web/access.hpp"

#include <algorithm>
#include <cctype>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

namespace tessaro::web {
namespace {

std::string to_lower(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because tolower is undefined for negative values, which a plain
  // char above 127 can become.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Expects an IPv6 address without brackets; both callers strip them first. The error_code overload
// makes a parse failure a plain false.
bool is_ip_literal(const std::string& text) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(text, ec);
  return !ec;
}

// Empty text is not a number, so a Host value ending in a bare colon is refused.
bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

HttpResponse refused_origin() { return error_response(403, "origine non consentita"); }

HttpResponse refused_host() {
  return error_response(403, "indirizzo non consentito: apri Tessaro con l'indirizzo IP del PC o con \"localhost\"");
}

// A host name as the Host check compares it: lower case, no trailing dot.
std::string normal_name(std::string_view name) {
  std::string out = to_lower(name);
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// What a browser gets instead of JSON when it opens the service's address
// without the access link: who to ask, and where the link is.
HttpResponse access_link_page() {
  HttpResponse res;
  res.status = 401;
  res.content_type = "text/html; charset=utf-8";
  // Keeps the browser from storing this page and showing it again once the cookie is in place.
  res.headers.emplace("Cache-Control", "no-store");
  res.body = R"(<!doctype html>
<html lang="it">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Tessaro - serve il link di accesso</title>
<style>body{font-family:sans-serif;max-width:36em;margin:3em auto;padding:0 1em;line-height:1.5;color:#222}</style>
</head>
<body>
<h1>Serve il link di accesso</h1>
<p>Da un altro PC della rete questo indirizzo di Tessaro si apre solo con il <strong>link di accesso</strong>, che contiene il codice per i colleghi.</p>
<p>Il link si trova nella dashboard sul PC dove gira Tessaro: chiedilo a chi lo usa, poi apri il link in questo browser. Da quel momento basta l'indirizzo normale.</p>
</body>
</html>
)";
  return res;
}

HttpResponse unauthorized(const HttpRequest& req) {
  if (wants_html_page(req)) return access_link_page();
  return error_response(401, "accesso non autorizzato");
}

// The slash in the prefix keeps a path such as "/apix" from counting as part of the API.
bool is_api_path(std::string_view path) { return path == "/api" || path.rfind("/api/", 0) == 0; }

}  // namespace

AccessPolicy make_access_policy(std::string_view configured_host, int configured_port, std::string access_token,
                                const std::vector<std::string>& machine_names) {
  AccessPolicy policy;
  policy.allowed_hosts = {"127.0.0.1", "localhost"};
  // The two wildcard addresses mean "listen everywhere" and are not an origin a page is opened
  // from, so they are not listed.
  if (!configured_host.empty() && configured_host != "0.0.0.0" && configured_host != "::")
    policy.allowed_hosts.emplace_back(configured_host);
  for (const auto& host : policy.allowed_hosts)
    policy.allowed_origins.push_back(fmt::format("http://{}:{}", host, configured_port));
  policy.access_token = std::move(access_token);
  // Names are normalised before the duplicate test, so "PC1." and "pc1" are stored once.
  for (const auto& name : machine_names) {
    std::string own = normal_name(name);
    if (!own.empty() && !contains(policy.machine_names, own)) policy.machine_names.push_back(std::move(own));
  }
  // Safe to call with an empty or numeric host, since allow_host_name ignores both.
  allow_host_name(policy, configured_host);
  return policy;
}

// Stores names in the same normal form host_header_allowed compares with, so upper case or a
// trailing dot in the configuration makes no difference.
void allow_host_name(AccessPolicy& policy, std::string_view host) {
  std::string name = normal_name(host);
  // A bracketed IPv6 literal as typed on a command line.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  // IP literals are left out because host_header_allowed accepts them before it looks at the
  // names.
  if (name.empty() || is_ip_literal(name) || contains(policy.configured_names, name)) return;
  policy.configured_names.push_back(std::move(name));
}

bool origin_allowed(const AccessPolicy& policy, std::optional<std::string_view> origin,
                    std::optional<std::string_view> host) {
  // A request without an Origin is not judged here; check_access still applies its host and token
  // rules.
  if (!origin || origin->empty()) return true;
  if (std::find(policy.allowed_origins.begin(), policy.allowed_origins.end(), *origin) != policy.allowed_origins.end())
    return true;
  // Same-origin case: the text after the scheme must equal the Host value exactly, port included.
  // check_access has already validated that Host, so this must not run before the host check.
  if (host && (*origin == "http://" + std::string(*host) || *origin == "https://" + std::string(*host))) return true;
  return false;
}

// Splits the port off a Host value: "pc1:8080" gives "pc1" and "[::1]:8080" gives "::1". Malformed
// values give nullopt, which the caller treats as refused.
std::optional<std::string> host_part(std::string_view host_header) {
  if (host_header.empty()) return std::nullopt;
  if (host_header.front() == '[') {
    auto close = host_header.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = host_header.substr(close + 1);
    // After the bracket only nothing or a colon with digits may follow.
    if (!rest.empty() && !(rest.front() == ':' && all_digits(rest.substr(1)))) return std::nullopt;
    // For "[::1]" the bracket closes at index 4, so three characters are taken from index 1.
    return std::string(host_header.substr(1, close - 1));
  }
  auto colon = host_header.find(':');
  if (colon == std::string_view::npos) return std::string(host_header);
  // More than one colon without brackets is not a valid Host value.
  if (host_header.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  if (!all_digits(host_header.substr(colon + 1))) return std::nullopt;
  if (colon == 0) return std::nullopt;
  return std::string(host_header.substr(0, colon));
}

bool host_header_allowed(const AccessPolicy& policy, std::optional<std::string_view> host_header) {
  if (!host_header) return false;
  auto host = host_part(*host_header);
  if (!host || host->empty()) return false;
  // Any literal address passes, since the check concerns names: another site's name that resolves
  // to this PC still arrives here as that name.
  if (is_ip_literal(*host)) return true;
  const std::string name = normal_name(*host);
  if (name == "localhost" || contains(policy.configured_names, name)) return true;
  // Each own name and, for a dotted one, its first label, each also with
  // the ".local" suffix of multicast DNS.
  for (const std::string& full : policy.machine_names) {
    // "pc1.office.lan" has its first dot at index 3, so the short name is "pc1". Accepted are both
    // of these and both with ".local" added. Without a dot, the short name equals the full one.
    const std::string short_name = full.substr(0, full.find('.'));
    for (const std::string& own : {full, short_name})
      if (!own.empty() && (name == own || name == own + ".local")) return true;
  }
  return false;
}

bool is_loopback_address(std::string_view address) {
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(address), ec);
  if (ec) return false;
  if (addr.is_v4()) return addr.to_v4().to_bytes()[0] == 127;
  auto v6 = addr.to_v6();
  if (v6.is_loopback()) return true;
  return v6.is_v4_mapped() &&
         boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_bytes()[0] == 127;
}

// The expected token goes second, as its length sets the number of rounds. Two empty texts are
// equal, so check_access must deal with an empty policy token before it calls this.
bool tokens_equal(std::string_view a, std::string_view b) {
  // Walk the expected length whatever the input, so timing shows nothing
  // about where a guess goes wrong.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < b.size(); ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    // Differences are only OR-ed in, so a later match cannot clear an earlier mismatch. For "abc"
    // against "abd" the last round gives 99 ^ 100 = 7, and the result is false.
    diff |= static_cast<unsigned char>(x ^ static_cast<unsigned char>(b[i]));
  }
  return diff == 0;
}

std::optional<std::string> cookie_value(const HttpRequest& req, std::string_view name) {
  auto values = cookie_values(req, name);
  if (values.empty()) return std::nullopt;
  return std::move(values.front());
}

std::vector<std::string> cookie_values(const HttpRequest& req, std::string_view name) {
  std::vector<std::string> values;
  auto [begin, end] = req.headers.equal_range(std::string_view("cookie"));
  for (auto it = begin; it != end; ++it) {
    std::string_view rest = it->second;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view pair = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      while (!pair.empty() && pair.back() == ' ') pair.remove_suffix(1);
      auto eq = pair.find('=');
      if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
      std::string_view value = pair.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      values.emplace_back(value);
    }
  }
  return values;
}

// Removing "t" from "/a?x=1&t=s&y=2" gives "/a?x=1&y=2". If no pair remains, the question mark
// goes as well.
std::string target_without_param(std::string_view target, std::string_view name) {
  auto question = target.find('?');
  std::string out(target.substr(0, question));
  // A target that is only a query still needs a path to redirect to.
  if (out.empty()) out = "/";
  if (question == std::string_view::npos) return out;
  // Keep every other pair exactly as written.
  std::string kept;
  std::string_view rest = target.substr(question + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (pair.empty()) continue;
    // The name is compared in its parsed form, while the pair is copied from the raw text.
    auto decoded = parse_query(pair);
    if (!decoded.empty() && decoded.begin()->first == name) continue;
    kept += kept.empty() ? "" : "&";
    kept += pair;
  }
  if (!kept.empty()) out += "?" + kept;
  return out;
}

std::string local_redirect_target(std::string_view target, std::string_view name) {
  std::string kept = target_without_param(target, name);
  const auto question = kept.find('?');
  std::string_view path = std::string_view(kept).substr(0, question);
  const std::string_view query = question == std::string::npos ? std::string_view{} : std::string_view(kept).substr(question);
  // An absolute-form target ("http://host/path"): only its path counts.
  if (!path.empty() && path.front() != '/' && path.front() != '\\') {
    const auto scheme = path.find("://");
    const auto start = scheme == std::string_view::npos ? std::string_view::npos : path.find_first_of("/\\", scheme + 3);
    path = start == std::string_view::npos ? std::string_view{} : path.substr(start);
  }
  while (!path.empty() && (path.front() == '/' || path.front() == '\\')) path.remove_prefix(1);
  return "/" + std::string(path) + std::string(query);
}

std::optional<std::string_view> bearer_token(const HttpRequest& req) {
  auto value = req.header("authorization");
  if (!value) return std::nullopt;
  std::string_view text = *value;
  constexpr std::string_view scheme = "bearer ";
  // The scheme matches in any case and needs something after its space: "Bearer " alone gives
  // nullopt, and "bearer  x " gives "x".
  if (text.size() <= scheme.size() || to_lower(text.substr(0, scheme.size())) != scheme) return std::nullopt;
  text.remove_prefix(scheme.size());
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

bool wants_html_page(const HttpRequest& req) {
  if (req.is_websocket_upgrade || (req.method != "GET" && req.method != "HEAD")) return false;
  auto accept = req.header("accept");
  return accept && to_lower(*accept).find("text/html") != std::string::npos;
}

std::optional<HttpResponse> check_access(const AccessPolicy& policy, const HttpRequest& req) {
  for (const char* name : {"host", "origin"})
    if (req.headers.count(std::string_view(name)) > 1)
      return error_response(400, fmt::format("richiesta non valida: intestazione {} ripetuta",
                                             name == std::string_view("host") ? "Host" : "Origin"));
  auto host = req.header("host");
  if (!host_header_allowed(policy, host)) return refused_host();
  if (!origin_allowed(policy, req.header("origin"), host)) return refused_origin();
  if (req.peer_is_loopback || policy.access_token.empty()) return std::nullopt;

  if (auto bearer = bearer_token(req); bearer && tokens_equal(*bearer, policy.access_token)) return std::nullopt;
  if (auto given = req.query_value(TOKEN_PARAM); given && tokens_equal(*given, policy.access_token)) {
    // A page load trades the token in its URL for the cookie, so the token
    // leaves the address bar; API calls and handshakes just pass.
    if (req.is_websocket_upgrade || (req.method != "GET" && req.method != "HEAD") || is_api_path(req.path))
      return std::nullopt;
    HttpResponse res;
    res.status = 303;
    res.headers.emplace("Location", local_redirect_target(req.target, TOKEN_PARAM));
    // Lax, not Strict: the first click on the link from a mail or a chat
    // page is a cross-site navigation and must carry the cookie; the origin
    // check already stops cross-site writes.
    res.headers.emplace("Set-Cookie", fmt::format("{}={}; HttpOnly; SameSite=Lax; Path=/; Max-Age={}", TOKEN_COOKIE,
                                                  policy.access_token, TOKEN_COOKIE_MAX_AGE_S));
    return res;
  }
  // Any of them: a planted cookie in front must not lock the colleague out.
  bool cookie_matches = false;
  for (const auto& cookie : cookie_values(req, TOKEN_COOKIE)) cookie_matches |= tokens_equal(cookie, policy.access_token);
  if (cookie_matches) return std::nullopt;
  return unauthorized(req);
}

}  // namespace tessaro::web
