// GET "/api/server-info" through the router, with the machine's addresses
// faked: the URLs per configured host, and the token links that only the
// user at this PC may see.
#include <gtest/gtest.h>

#include <stdexcept>

#include "run_sync.hpp"
#include "platform/lan_addresses.hpp"
#include "web/access.hpp"
#include "web/app.hpp"
#include "web/routes_server_info.hpp"

namespace tessaro::web {
namespace {

using testing::body_json;
using testing::make_request;
using testing::run_sync;

const std::string INFO_TOKEN = "0123456789abcdef0123456789abcdef";

HostAddressLookup addresses(std::vector<std::string> found) {
  return [found]() -> boost::asio::awaitable<std::vector<std::string>> { co_return found; };
}

// What the interfaces give: LAN addresses in the platform's order, one
// twice, and a loopback address.
const std::vector<std::string> RESOLVED = {"192.168.1.9", "127.0.1.1", "10.0.0.5", "192.168.1.10", "192.168.1.9"};

struct Service {
  std::string host = "0.0.0.0";
  std::string token = INFO_TOKEN;
  std::vector<std::string> resolved = RESOLVED;
  // Where the service listens, when it differs from the settings.
  std::string listen_host;
  int listen_port = 0;
};

Service on(std::string host) {
  Service s;
  s.host = std::move(host);
  return s;
}

std::unique_ptr<App> make_app(const Service& s, HostAddressLookup lookup = {}) {
  config::AppSettings settings;
  settings.host = s.host;
  settings.access_token = s.token;
  auto app = std::make_unique<App>(settings);
  app->listen_host = s.listen_host;
  app->listen_port = s.listen_port;
  register_server_info_routes(*app, lookup ? std::move(lookup) : addresses(s.resolved));
  return app;
}

HttpRequest from_loopback() { return make_request("GET", "/api/server-info"); }

// A colleague's browser that already holds the token cookie.
HttpRequest from_network() {
  auto req = make_request("GET", "/api/server-info");
  req.headers.erase("Host");
  req.headers.emplace("Host", "192.168.1.10:8470");
  req.headers.emplace("Cookie", std::string(TOKEN_COOKIE) + "=" + INFO_TOKEN);
  req.peer_address = "192.168.1.77";
  req.peer_is_loopback = false;
  return req;
}

nlohmann::json ask(App& app, HttpRequest req) {
  auto res = run_sync(app.router().handle(req));
  EXPECT_EQ(res.status, 200) << res.body;
  return body_json(res);
}

TEST(ServerInfoTest, UrlsAndLinksPerConfiguredHost) {
  const std::string q = "/?token=" + INFO_TOKEN;
  struct Case {
    std::string name;
    Service service;
    std::vector<std::string> local_urls;
    std::vector<std::string> access_urls;
    std::string note_contains;  // empty: no access_note key
  };
  const std::vector<Case> cases = {
      {"every interface: one URL per LAN address, in the order found",
       on("0.0.0.0"),
       {"http://192.168.1.9:8470", "http://10.0.0.5:8470", "http://192.168.1.10:8470"},
       {"http://192.168.1.9:8470" + q, "http://10.0.0.5:8470" + q, "http://192.168.1.10:8470" + q},
       ""},
      {"one LAN address", on("192.168.1.20"), {"http://192.168.1.20:8470"}, {"http://192.168.1.20:8470" + q}, ""},
      {"a name", on("farm.lan"), {"http://farm.lan:8470"}, {"http://farm.lan:8470" + q}, ""},
      {"IPv6 address in brackets", on("fd00::5"), {"http://[fd00::5]:8470"}, {"http://[fd00::5]:8470" + q}, ""},
      {"IPv6 address written with brackets", on("[fd00::5]"), {"http://[fd00::5]:8470"},
       {"http://[fd00::5]:8470" + q}, ""},
      {"loopback only", on("127.0.0.1"), {"http://127.0.0.1:8470"}, {}, "--host 0.0.0.0"},
      {"localhost only", on("localhost"), {"http://localhost:8470"}, {}, "\"host\": \"0.0.0.0\""},
      {"IPv6 loopback only", on("::1"), {"http://[::1]:8470"}, {}, "--host 0.0.0.0"},
      {"every IPv6 interface", on("::"), {"http://[::]:8470"}, {}, "--host 0.0.0.0"},
      {"no LAN address", [] {
         auto s = on("0.0.0.0");
         s.resolved = {"127.0.1.1"};
         return s;
       }(), {}, {}, "Nessun indirizzo di rete"},
      {"no token: no links", [] {
         auto s = on("0.0.0.0");
         s.token = "";
         return s;
       }(), {"http://192.168.1.9:8470", "http://10.0.0.5:8470", "http://192.168.1.10:8470"},
       {}, "senza link speciale: http://192.168.1.9:8470, http://10.0.0.5:8470, http://192.168.1.10:8470."},
      // Started with "--host 127.0.0.1": only this PC can connect.
      {"listening on loopback by the command line",
       [] {
         auto s = on("0.0.0.0");
         s.listen_host = "127.0.0.1";
         s.listen_port = 8470;
         return s;
       }(),
       {"http://192.168.1.9:8470", "http://10.0.0.5:8470", "http://192.168.1.10:8470"},
       {},
       "(host \"127.0.0.1\")"},
      // Started with "--host 0.0.0.0" on a port after a busy one: the
      // links point where the service is, the rest follows the settings.
      {"listening elsewhere than configured",
       [] {
         auto s = on("127.0.0.1");
         s.listen_host = "0.0.0.0";
         s.listen_port = 8472;
         return s;
       }(),
       {"http://127.0.0.1:8470"},
       {"http://192.168.1.9:8472" + q, "http://10.0.0.5:8472" + q, "http://192.168.1.10:8472" + q},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = make_app(c.service);
    auto body = ask(*app, from_loopback());
    EXPECT_EQ(body["host"], c.service.host);
    EXPECT_EQ(body["port"], 8470);
    EXPECT_EQ(body["local_urls"].get<std::vector<std::string>>(), c.local_urls);
    EXPECT_EQ(body["current_url"], "http://127.0.0.1:8470");
    EXPECT_EQ(body["access_urls"].get<std::vector<std::string>>(), c.access_urls);
    if (c.note_contains.empty()) {
      EXPECT_FALSE(body.contains("access_note")) << body.dump();
    } else {
      EXPECT_NE(body.value("access_note", "").find(c.note_contains), std::string::npos) << body.dump();
    }

    // A colleague gets the same addresses, but neither links nor token.
    auto remote_req = from_network();
    auto remote = run_sync(app->router().handle(remote_req));
    ASSERT_EQ(remote.status, 200) << remote.body;
    EXPECT_EQ(remote.body.find(INFO_TOKEN), std::string::npos) << remote.body;
    auto remote_body = body_json(remote);
    EXPECT_FALSE(remote_body.contains("access_urls"));
    EXPECT_FALSE(remote_body.contains("access_note"));
    // The native window would open on this PC's screen, not the colleague's.
    EXPECT_TRUE(body["native_viewer"].is_boolean()) << body;
    EXPECT_FALSE(remote_body.contains("native_viewer"));
    EXPECT_EQ(remote_body["local_urls"], body["local_urls"]);
    EXPECT_EQ(remote_body["current_url"], "http://192.168.1.10:8470");
  }
}

TEST(ServerInfoTest, KeysInTheDocumentedOrder) {
  auto app = make_app(on("192.168.1.20"));
  auto req = from_loopback();
  auto res = run_sync(app->router().handle(req));
  // Whether this machine has the scrcpy program is not the test's business.
  const std::string native = R"(,"native_viewer":)";
  const auto at = res.body.find(native);
  ASSERT_NE(at, std::string::npos) << res.body;
  const std::string body = res.body.substr(0, at) + "}";
  EXPECT_EQ(body, R"({"host":"192.168.1.20","port":8470,"local_urls":["http://192.168.1.20:8470"],)"
                  R"("current_url":"http://127.0.0.1:8470","access_urls":["http://192.168.1.20:8470/?token=)" +
                      INFO_TOKEN + R"("]})");
}

TEST(ServerInfoTest, FailedLookupGivesNoAddresses) {
  auto app = make_app(on("0.0.0.0"), []() -> boost::asio::awaitable<std::vector<std::string>> {
    throw std::runtime_error("nome sconosciuto");
    co_return std::vector<std::string>{};
  });
  auto req = from_loopback();
  auto res = run_sync(app->router().handle(req));
  ASSERT_EQ(res.status, 200);
  auto body = body_json(res);
  EXPECT_EQ(body["local_urls"], nlohmann::json::array());
  EXPECT_EQ(body["access_urls"], nlohmann::json::array());
}

// A token with characters that mean something in a URL still opens the
// door from another PC when the link is followed as written.
TEST(ServerInfoTest, LinkCarriesAnyTokenThroughTheAccessCheck) {
  const std::string token = "a b&c=d+e%f/é";
  auto app = make_app([&] {
    auto s = on("192.168.1.20");
    s.token = token;
    return s;
  }());
  auto req = from_loopback();
  auto link = body_json(run_sync(app->router().handle(req)))["access_urls"][0].get<std::string>();
  const std::string prefix = "http://192.168.1.20:8470";
  ASSERT_EQ(link.rfind(prefix, 0), 0u) << link;
  const std::string target = link.substr(prefix.size());
  EXPECT_EQ(target.find_first_of(" &+/", target.find('=')), std::string::npos) << target;

  auto follow = make_request("GET", target);
  follow.headers.erase("Host");
  follow.headers.emplace("Host", "192.168.1.20:8470");
  follow.headers.emplace("Accept", "text/html");
  follow.peer_address = "192.168.1.77";
  follow.peer_is_loopback = false;
  auto answer = check_access(app->access_policy(), follow);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 303);  // token taken, traded for the cookie
  EXPECT_EQ(answer->headers.find("Location")->second, "/");
}

TEST(ServerInfoTest, InterfaceAddressesPrivateFirstBridgesLastNeverLoopbackOrDown) {
  using platform::InterfaceAddress;
  auto up = [](std::string a, bool bridge = false) {
    InterfaceAddress i;
    i.address = std::move(a);
    i.up = true;
    i.virtual_bridge = bridge;
    return i;
  };
  InterfaceAddress down = up("192.168.5.5");
  down.up = false;
  InterfaceAddress loop = up("127.0.0.1");
  loop.loopback = true;
  const std::vector<InterfaceAddress> found = {
      loop, up("172.17.0.1", true), up("203.0.113.7"), down, up("169.254.3.3"), up("10.8.0.2"),
      up("172.20.1.4"), up("192.168.1.30"), up("10.8.0.2"), up("172.32.0.1"), up("192.168.122.1", true)};
  EXPECT_EQ(platform::ordered_lan_addresses(found),
            (std::vector<std::string>{"10.8.0.2", "172.20.1.4", "192.168.1.30", "203.0.113.7", "172.32.0.1",
                                      "172.17.0.1", "192.168.122.1"}));
}

TEST(ServerInfoTest, TheAssembledServiceAnswersWithThisMachinesAddresses) {
  // The real name lookup: whatever this machine has, only LAN IPv4 URLs.
  config::AppSettings settings;
  settings.access_token = INFO_TOKEN;
  auto app = create_app(settings);
  ASSERT_TRUE(app);
  auto req = from_loopback();
  auto res = run_sync(app->router().handle(req));
  ASSERT_EQ(res.status, 200) << res.body;
  auto body = body_json(res);
  for (const auto& url : body["local_urls"]) {
    const std::string text = url.get<std::string>();
    EXPECT_EQ(text.rfind("http://", 0), 0u) << text;
    EXPECT_EQ(text.find("127."), std::string::npos) << text;
    EXPECT_EQ(text.find('['), std::string::npos) << text;
  }
  EXPECT_EQ(body["access_urls"].size(), body["local_urls"].size());
}

}  // namespace
}  // namespace tessaro::web
