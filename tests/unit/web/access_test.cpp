// Who may talk to the service: the origin rule, the Host check against DNS
// rebinding, and the access token for clients on the network.
#include <gtest/gtest.h>

#include "run_sync.hpp"
#include "web/access.hpp"

namespace tessaro::web {
namespace {

using testing::body_json;
using Opt = std::optional<std::string_view>;

// Builds access policies and requests by hand and checks what the access functions make of them.
// The first tests take the rules one at a time: allowed origins, Host names, loopback addresses,
// token and cookie reading, and the removal of a query parameter. The later ones send whole
// requests through check_access, where an empty result means the request may go on and a filled
// one is the answer to send instead. The order of its checks matters, since a request that breaks
// several rules must report the first.
const std::string TOKEN = "0123456789abcdef0123456789abcdef";
// Compared in full with the error field of the 403 answer, so a change of wording in the service
// has to be made here too.
const std::string HOST_REFUSED =
    "indirizzo non consentito: apri Tessaro con l'indirizzo IP del PC o con \"localhost\"";

// The defaults are a bind-all host with the token check on. The machine name is given in mixed
// case on purpose: the Host cases below use "farmpc" and "FARMPC.local" and must still match it.
AccessPolicy policy_for(std::string host = "0.0.0.0", int port = 8470, std::string token = TOKEN) {
  return make_access_policy(host, port, std::move(token), {"FarmPC"});
}

TEST(AccessTest, AllowedHostsAndOriginsFollowTheConfiguredHostAndPort) {
  struct Case {
    std::string host;
    std::vector<std::string> hosts;
  };
  // The two bind-all addresses and the empty host are no place a browser can name, so they add
  // nothing. A concrete address is appended after the two loopback names, and the vectors are
  // compared in that order.
  const std::vector<Case> cases = {
      {"0.0.0.0", {"127.0.0.1", "localhost"}},
      {"::", {"127.0.0.1", "localhost"}},
      {"", {"127.0.0.1", "localhost"}},
      {"192.168.1.20", {"127.0.0.1", "localhost", "192.168.1.20"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto p = policy_for(c.host, 8470);
    EXPECT_EQ(p.allowed_hosts, c.hosts);
    std::vector<std::string> origins;
    for (const auto& h : c.hosts) origins.push_back("http://" + h + ":8470");
    EXPECT_EQ(p.allowed_origins, origins);
  }
}

TEST(AccessTest, OriginRule) {
  struct Case {
    Opt origin, host;
    bool allowed;
  };
  // A missing or empty Origin passes whatever the Host says, and a listed origin passes without
  // regard to Host. An unlisted origin has to match the Host header, port included: localhost:8471
  // against localhost:8470 fails.
  const std::vector<Case> cases = {
      {std::nullopt, Opt("evil.example"), true},
      {Opt(""), Opt("127.0.0.1:8470"), true},
      {Opt("http://localhost:8470"), Opt("whatever:1"), true},
      {Opt("http://127.0.0.1:8470"), std::nullopt, true},
      // Another port passes only when the Host header names that same place.
      {Opt("http://localhost:8471"), Opt("localhost:8471"), true},
      {Opt("http://localhost:8471"), Opt("localhost:8470"), false},
      {Opt("http://localhost:8471"), std::nullopt, false},
      // A browser on the network using the page it loaded from the service.
      {Opt("http://192.168.1.20:8470"), Opt("192.168.1.20:8470"), true},
      {Opt("https://192.168.1.20:8470"), Opt("192.168.1.20:8470"), true},
      // Nothing is normalised.
      {Opt("http://localhost:8470/"), Opt("x"), false},
      {Opt("http://LOCALHOST:8470"), Opt("x"), false},
      {Opt("http://localhost"), Opt("localhost:80"), false},
      {Opt("http://evil.example"), Opt("127.0.0.1:8470"), false},
      {Opt("null"), Opt("127.0.0.1:8470"), false},
      // The bind-all host adds nothing.
      {Opt("http://0.0.0.0:8470"), Opt("127.0.0.1:8470"), false},
  };
  auto p = policy_for();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.origin.value_or("<none>")) + " / " + std::string(c.host.value_or("<none>")));
    EXPECT_EQ(origin_allowed(p, c.origin, c.host), c.allowed);
  }
  // With the address configured, the same origin is in the list and passes even though the Host
  // "x" does not match it.
  EXPECT_TRUE(origin_allowed(policy_for("192.168.1.20"), Opt("http://192.168.1.20:8470"), Opt("x")));
}

TEST(AccessTest, HostHeaderMustNameAnAddressOrThisMachine) {
  struct Case {
    Opt host;
    bool allowed;
  };
  // Any literal address passes, with or without a port, because DNS rebinding needs a name. Names
  // must be localhost or the machine's own, alone or with ".local", in any letter case. The port
  // has to be a number and the host part may not be empty.
  const std::vector<Case> cases = {
      {Opt("127.0.0.1:8470"), true},
      {Opt("127.0.0.1"), true},
      {Opt("192.168.1.20:8470"), true},
      {Opt("[::1]:8470"), true},
      {Opt("[fe80::1]"), true},
      {Opt("localhost:8470"), true},
      {Opt("LocalHost"), true},
      {Opt("farmpc:8470"), true},
      {Opt("FARMPC.local:8470"), true},
      {std::nullopt, false},
      {Opt(""), false},
      {Opt("evil.example:8470"), false},       // a rebinding domain
      {Opt("127.0.0.1.nip.io:8470"), false},  // looks numeric, is a name
      {Opt("farmpc.evil.example"), false},
      {Opt("localhost.evil.example"), false},
      {Opt("::1"), false},                  // IPv6 needs brackets
      {Opt("[::1"), false},
      {Opt("127.0.0.1:port"), false},
      {Opt(":8470"), false},
  };
  auto p = policy_for();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host.value_or("<none>")));
    EXPECT_EQ(host_header_allowed(p, c.host), c.allowed);
  }

  // A machine whose own name is a dotted one.
  auto dotted = make_access_policy("0.0.0.0", 8470, TOKEN, {"farmpc", "farmpc.lan"});
  // A dotted machine name passes whole and with ".local" added. Its last part alone does not, nor
  // does a longer name that merely begins with it.
  for (auto [host, allowed] : std::vector<std::pair<std::string, bool>>{
           {"farmpc.lan", true}, {"farmpc", true}, {"farmpc.local", true}, {"farmpc.lan.local", true},
           {"lan", false}, {"farmpc.lan.evil.example", false}}) {
    EXPECT_EQ(host_header_allowed(dotted, Opt(host)), allowed) << host;
  }
  // Without a known machine name only addresses and localhost pass.
  auto nameless = make_access_policy("0.0.0.0", 8470, TOKEN, {"", ""});
  // Empty machine names have to be dropped. If one were kept, "" plus ".local" would equal this
  // Host and let it pass.
  EXPECT_FALSE(host_header_allowed(nameless, Opt(".local")));
  EXPECT_TRUE(host_header_allowed(nameless, Opt("localhost")));
}

// The names the service was configured and started with pass exactly as
// given (no first label, no ".local": someone else may own those).
TEST(AccessTest, ConfiguredAndStartNamesPassTheHostCheck) {
  auto p = make_access_policy("farm.lan", 8470, TOKEN, {"pc7", "pc7.office.example"});
  // The name is stored in lower case and without the final dot, as the expected list below shows.
  // The configured host "farm.lan" is already there, so this one comes second.
  allow_host_name(p, "Tessaro.Office.Example.");
  allow_host_name(p, "[::1]");  // an address adds no name
  allow_host_name(p, "0.0.0.0");
  EXPECT_EQ(p.configured_names, (std::vector<std::string>{"farm.lan", "tessaro.office.example"}));
  for (auto [host, allowed] : std::vector<std::pair<std::string, bool>>{
           {"farm.lan:8470", true},
           {"FARM.LAN.:8470", true},
           {"tessaro.office.example", true},
           {"pc7.office.example:8470", true},  // the machine's full name
           {"pc7:8470", true},                 // and its short one
           {"[::1]:8470", true},
           {"[fe80::1]", true},
           {"farm:8470", false},
           {"farm.lan.local", false},
           {"evil.farm.lan", false},
           {"office.example", false}}) {
    // Configured names match whole, after the same folding of case and final dot: "FARM.LAN.:8470"
    // passes as "farm.lan", while "farm" and "evil.farm.lan" do not.
    EXPECT_EQ(host_header_allowed(p, Opt(host)), allowed) << host;
  }
}

TEST(AccessTest, LoopbackAddresses) {
  struct Case {
    std::string address;
    bool loopback;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", true},     {"127.8.9.10", true},      {"::1", true},         {"::ffff:127.0.0.1", true},
      {"192.168.1.5", false},  {"::ffff:192.168.1.5", false}, {"10.0.0.1", false}, {"fe80::1", false},
      {"", false},             {"localhost", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_address(c.address), c.loopback) << c.address;
}

TEST(AccessTest, TokenComparisonAndCookieReading) {
  EXPECT_TRUE(tokens_equal(TOKEN, TOKEN));
  EXPECT_FALSE(tokens_equal(TOKEN.substr(0, 31), TOKEN));
  EXPECT_FALSE(tokens_equal(TOKEN + "0", TOKEN));
  EXPECT_FALSE(tokens_equal("", TOKEN));
  EXPECT_FALSE(tokens_equal("1123456789abcdef0123456789abcdef", TOKEN));

  HttpRequest req;
  req.headers.emplace("Cookie", "theme=dark; tessaro_token=abc ;x=1");
  req.headers.emplace("cookie", "other=2");
  EXPECT_EQ(cookie_value(req, "tessaro_token"), "abc");
  EXPECT_EQ(cookie_value(req, "other"), "2");
  EXPECT_EQ(cookie_value(req, "tessaro"), std::nullopt);
  req.headers.emplace("Cookie", "tessaro_token=second");
  EXPECT_EQ(cookie_values(req, "tessaro_token"), (std::vector<std::string>{"abc", "second"}));
}

TEST(AccessTest, TargetWithoutTokenKeepsEverythingElse) {
  struct Case {
    std::string target, expected;
  };
  // Every parameter with that exact name goes, repeated ones too, and the question mark goes when
  // none are left. The rest keeps its order and encoding: "%20two" is not decoded, and "tokens" is
  // a different name.
  const std::vector<Case> cases = {
      {"/?token=abc", "/"},
      {"/api/devices?token=abc&lite=1", "/api/devices?lite=1"},
      {"/x?a=1&token=abc&b=%20two", "/x?a=1&b=%20two"},
      {"/x?token=a&token=b", "/x"},
      {"/x?tokens=1", "/x?tokens=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(target_without_param(c.target, "token"), c.expected) << c.target;
}

// Makes a request as another machine on the network would send it. The old Host is erased first
// because emplace does not replace an entry that is already there.
HttpRequest network_request(std::string method, std::string target) {
  HttpRequest req = testing::make_request(std::move(method), std::move(target));
  req.headers.erase("Host");
  req.headers.emplace("Host", "192.168.1.20:8470");
  req.peer_address = "192.168.1.77";
  req.peer_is_loopback = false;
  return req;
}

TEST(AccessTest, ChecksRunInOrderHostOriginToken) {
  struct Case {
    std::string name;
    std::function<void(HttpRequest&)> tweak;
    std::string token_setting;
    int status;  // 0: passes
    std::string error;
  };
  const std::vector<Case> cases = {
      {"loopback needs no token", [](HttpRequest& r) { r.peer_is_loopback = true; }, TOKEN, 0, ""},
      {"network with cookie",
       [](HttpRequest& r) { r.headers.emplace("Cookie", "tessaro_token=" + TOKEN); }, TOKEN, 0, ""},
      {"network without token", [](HttpRequest&) {}, TOKEN, 401, "accesso non autorizzato"},
      {"network with wrong cookie", [](HttpRequest& r) { r.headers.emplace("Cookie", "tessaro_token=nope"); },
       TOKEN, 401, "accesso non autorizzato"},
      // A page on a sibling address may plant a cookie of the same name.
      {"planted cookie before ours",
       [](HttpRequest& r) { r.headers.emplace("Cookie", "tessaro_token=x; tessaro_token=" + TOKEN); }, TOKEN, 0, ""},
      {"planted cookie in a header of its own",
       [](HttpRequest& r) {
         r.headers.emplace("Cookie", "tessaro_token=x");
         r.headers.emplace("Cookie", "tessaro_token=" + TOKEN);
       },
       TOKEN, 0, ""},
      {"two wrong cookies", [](HttpRequest& r) { r.headers.emplace("Cookie", "tessaro_token=x; tessaro_token=y"); },
       TOKEN, 401, "accesso non autorizzato"},
      // The first value is the good one; a check reading the other would differ.
      {"two hosts", [](HttpRequest& r) { r.headers.emplace("Host", "evil.example:8470"); }, "", 400,
       "richiesta non valida: intestazione Host ripetuta"},
      {"two hosts on loopback",
       [](HttpRequest& r) {
         r.peer_is_loopback = true;
         r.headers.emplace("host", "192.168.1.20:8470");
       },
       TOKEN, 400, "richiesta non valida: intestazione Host ripetuta"},
      {"two origins",
       [](HttpRequest& r) {
         r.headers.emplace("Origin", "http://192.168.1.20:8470");
         r.headers.emplace("Origin", "http://evil.example");
         r.headers.emplace("Cookie", "tessaro_token=" + TOKEN);
       },
       TOKEN, 400, "richiesta non valida: intestazione Origin ripetuta"},
      {"token check switched off", [](HttpRequest&) {}, "", 0, ""},
      {"rebinding host comes first",
       [](HttpRequest& r) {
         r.headers.erase("Host");
         r.headers.emplace("Host", "evil.example:8470");
         r.peer_is_loopback = true;
       },
       TOKEN, 403, HOST_REFUSED},
      {"missing host", [](HttpRequest& r) { r.headers.erase("Host"); }, "", 403, HOST_REFUSED},
      {"foreign origin before token",
       [](HttpRequest& r) { r.headers.emplace("Origin", "http://evil.example"); }, TOKEN, 403,
       "origine non consentita"},
      {"own page origin with cookie",
       [](HttpRequest& r) {
         r.headers.emplace("Origin", "http://192.168.1.20:8470");
         r.headers.emplace("Cookie", "tessaro_token=" + TOKEN);
       },
       TOKEN, 0, ""},
      {"handshake with query token", [](HttpRequest& r) {
         r.is_websocket_upgrade = true;
         r.query.emplace("token", TOKEN);
       }, TOKEN, 0, ""},
      {"api call with query token", [](HttpRequest& r) {
         r.method = "POST";
         r.query.emplace("token", TOKEN);
       }, TOKEN, 0, ""},
      // A script reading data gets the data, not a redirect.
      {"api read with query token", [](HttpRequest& r) { r.query.emplace("token", TOKEN); }, TOKEN, 0, ""},
      {"bearer token", [](HttpRequest& r) { r.headers.emplace("Authorization", "Bearer " + TOKEN); }, TOKEN, 0, ""},
      {"bearer scheme in other case", [](HttpRequest& r) { r.headers.emplace("Authorization", "bearer  " + TOKEN); },
       TOKEN, 0, ""},
      {"wrong bearer token", [](HttpRequest& r) { r.headers.emplace("Authorization", "Bearer nope"); }, TOKEN, 401,
       "accesso non autorizzato"},
      {"token as basic credentials", [](HttpRequest& r) { r.headers.emplace("Authorization", "Basic " + TOKEN); },
       TOKEN, 401, "accesso non autorizzato"},
      // An API client asking for JSON gets JSON even when it accepts more.
      {"script without token", [](HttpRequest& r) { r.headers.emplace("Accept", "application/json, */*"); }, TOKEN,
       401, "accesso non autorizzato"},
      {"wrong query token", [](HttpRequest& r) { r.query.emplace("token", "0123"); }, TOKEN, 401,
       "accesso non autorizzato"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = policy_for("0.0.0.0", 8470, c.token_setting);
    auto req = network_request("GET", "/api/devices");
    c.tweak(req);
    auto refusal = check_access(p, req);
    if (c.status == 0) {
      EXPECT_FALSE(refusal) << refusal->body;
      continue;
    }
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->status, c.status);
    EXPECT_EQ(body_json(*refusal)["error"], c.error);
    EXPECT_EQ(refusal->body.find(TOKEN), std::string::npos);
  }
}

TEST(AccessTest, QueryTokenOnAPageLoadTradesForTheCookie) {
  auto p = policy_for();
  // The page at "/" is redirected, while the GET of /api/devices with the same query token passes
  // straight through in the table above.
  auto req = network_request("GET", "/?token=" + TOKEN + "&view=grid");
  auto answer = check_access(p, req);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 303);
  // Only the token leaves the address; view=grid survives. The browser follows a 303 with a GET,
  // which then carries the cookie in place of the query token.
  EXPECT_EQ(answer->headers.find("Location")->second, "/?view=grid");
  // Max-Age is in seconds: 365 days of 86400 make 31536000. HttpOnly keeps page scripts from
  // reading the token.
  EXPECT_EQ(answer->headers.find("set-cookie")->second,
            "tessaro_token=" + TOKEN + "; HttpOnly; SameSite=Lax; Path=/; Max-Age=31536000");
}

// The exchange's Location always names a path of this site: a target that
// a browser would read as another host ("//evil.example/", "/\\evil", an
// absolute-form "http://evil/") keeps only its path.
TEST(AccessTest, TheTokenExchangeRedirectsOnlyToThisSite) {
  auto p = policy_for();
  struct Case {
    std::string target, location;
  };
  const std::vector<Case> cases = {
      {"//evil.example/?token=" + TOKEN, "/evil.example/"},
      {"///evil.example/x?token=" + TOKEN + "&a=1", "/evil.example/x?a=1"},
      {"/\\evil.example/?token=" + TOKEN, "/evil.example/"},
      {"\\\\evil.example/?token=" + TOKEN, "/evil.example/"},
      {"/\\/\\evil.example?token=" + TOKEN, "/evil.example"},
      {"http://evil.example/page?token=" + TOKEN, "/page"},
      {"http://evil.example//again?token=" + TOKEN, "/again"},
      {"http://evil.example?token=" + TOKEN, "/"},
      {"/grid/view?token=" + TOKEN, "/grid/view"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto req = network_request("GET", c.target);
    auto answer = check_access(p, req);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 303);
    EXPECT_EQ(answer->headers.find("Location")->second, c.location);
  }
}

// A browser opening the address without the link learns, in Italian, what
// it needs; the page never carries the token.
TEST(AccessTest, BrowserWithoutTheTokenGetsTheAccessLinkPage) {
  auto p = policy_for();
  const std::string accept = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
  // The page depends on the Accept header and not on the path, so an API address gets it too. A
  // wrong query token is answered like a missing one.
  for (std::string target : {"/", "/api/version", "/?token=wrong"}) {
    SCOPED_TRACE(target);
    auto req = network_request("GET", target);
    req.headers.emplace("Accept", accept);
    auto answer = check_access(p, req);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 401);
    EXPECT_EQ(answer->content_type, "text/html; charset=utf-8");
    EXPECT_NE(answer->body.find("link di accesso"), std::string::npos);
    EXPECT_NE(answer->body.find("dashboard sul PC dove gira Tessaro"), std::string::npos);
    EXPECT_EQ(answer->body.find(TOKEN), std::string::npos);
  }
  // A form post or a handshake from a browser still gets the JSON answer.
  auto post = network_request("POST", "/api/settings");
  post.headers.emplace("Accept", accept);
  auto refused = check_access(p, post);
  ASSERT_TRUE(refused);
  EXPECT_EQ(body_json(*refused)["error"], "accesso non autorizzato");
}

}  // namespace
}  // namespace tessaro::web
