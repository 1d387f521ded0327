// Who may talk to the service: the Host check against DNS rebinding, the
// browser-origin check, and the access token for clients on the network.
// Pure functions over a policy built once from the settings.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/http_types.hpp"

namespace tessaro::web {

inline constexpr const char* TOKEN_COOKIE = "tessaro_token";
inline constexpr const char* TOKEN_PARAM = "token";
inline constexpr int TOKEN_COOKIE_MAX_AGE_S = 365 * 24 * 3600;

struct AccessPolicy {
  // "127.0.0.1", "localhost", plus the configured bind host when it names
  // one address (not empty, "0.0.0.0" or "::").
  std::vector<std::string> allowed_hosts;
  // "http://{host}:{configured port}" for each allowed host.
  std::vector<std::string> allowed_origins;
  // Empty: clients on the network need no token.
  std::string access_token;
  // This machine's own names (host name, full domain name), lower case; a
  // Host header may name any of them, their first label, or either with
  // ".local".
  std::vector<std::string> machine_names;
  // Names the service was configured or started with ("farm.lan"), lower
  // case; a Host header may name them exactly.
  std::vector<std::string> configured_names;
};

// `machine_names` are this machine's own names (empty ones are skipped).
AccessPolicy make_access_policy(std::string_view configured_host, int configured_port, std::string access_token,
                                const std::vector<std::string>& machine_names);

// Lets the Host check accept `host` too (the address the service was started
// with); IP literals and the wildcard addresses add nothing.
void allow_host_name(AccessPolicy& policy, std::string_view host);

// The browser-origin rule, first match wins: no or empty origin; one of the
// allowed origins; "http://" or "https://" followed by the Host value as
// received. Exact, case-sensitive comparisons.
bool origin_allowed(const AccessPolicy& policy, std::optional<std::string_view> origin,
                    std::optional<std::string_view> host);

// The host part of a Host header: port stripped, IPv6 brackets removed.
// nullopt for a malformed value.
std::optional<std::string> host_part(std::string_view host_header);

// True when the Host header names an IP literal, "localhost", a configured
// name, this machine (its full name or first label) or either of them with
// ".local". A name that some other DNS domain controls would let a foreign
// page reach the service through the browser, so it is refused.
bool host_header_allowed(const AccessPolicy& policy, std::optional<std::string_view> host_header);

// 127.0.0.0/8, ::1 and their IPv4-mapped forms.
bool is_loopback_address(std::string_view address);

// Equality that takes the same time wherever the texts differ.
bool tokens_equal(std::string_view a, std::string_view b);

// The value of one cookie across the request's Cookie headers.
std::optional<std::string> cookie_value(const HttpRequest& req, std::string_view name);
// Every value of one cookie, in the order sent: a page on a sibling
// address may plant a cookie of the same name in front of ours.
std::vector<std::string> cookie_values(const HttpRequest& req, std::string_view name);

// The request target with every query parameter `name` removed (and the
// "?" when nothing is left).
std::string target_without_param(std::string_view target, std::string_view name);

// Where the token exchange sends the browser: the target's own path (the
// path of an absolute-form target, "/" when it has none) with its leading
// slashes and backslashes made one "/", so the address always stays on
// this site ("//evil.example/" would name another host), and the query
// without parameter `name`.
std::string local_redirect_target(std::string_view target, std::string_view name);

// The token an API client sent as "Authorization: Bearer <token>".
std::optional<std::string_view> bearer_token(const HttpRequest& req);

// Whether the request comes from a browser loading a page (GET or HEAD
// accepting text/html), which gets a page instead of JSON.
bool wants_html_page(const HttpRequest& req);

// All three checks in order (host, origin, token), after a 400 for a
// repeated Host or Origin header (a check that read one of them would let
// the other through), decided from the request
// line and headers alone so that they run before any body is read; the
// answer that refuses the request, or nullopt to let it through. The token
// may come as the cookie, a Bearer header or the "token" query parameter. A
// valid query token on a page load answers 303 to the same URL without it,
// setting the cookie; on "/api/" calls and handshakes it just passes.
std::optional<HttpResponse> check_access(const AccessPolicy& policy, const HttpRequest& req);

}  // namespace tessaro::web
