// The router: matching with path parameters, unknown paths and methods,
// typed parameters, and how handler failures become answers.
#include <gtest/gtest.h>

#include <stdexcept>

#include "run_sync.hpp"
#include "web/params.hpp"
#include "web/router.hpp"

namespace tessaro::web {
namespace {

using testing::body_json;
using testing::make_request;
using testing::run_sync;

using boost::asio::awaitable;

// Answers with the route name and its path parameters.
HttpHandler echo(std::string name) {
  // The name is captured by copy because the handler runs long after echo() has returned. The
  // coroutine reads it through the stored closure, so the router must outlive the run.
  return [name](HttpRequest& req) -> awaitable<HttpResponse> {
    nlohmann::ordered_json params = nlohmann::ordered_json::object();
    for (const auto& [k, v] : req.path_params) params[k] = v;
    co_return json_response(200, {{"route", name}, {"params", params}});
  };
}

// The routes that matching, refusal and middleware tests share. "/api/devices" has only GET and
// the label route only POST, which gives the 405 cases their paths.
Router sample_router() {
  Router r;
  r.get("/", echo("index"));
  r.get("/api/devices", echo("devices"));
  r.post("/api/devices/{serial}/label", echo("label"));
  // Three segments here against four in the route below, so the two cannot compete for a path and
  // their order does not matter.
  r.post("/api/stream/start-all", echo("start-all"));
  r.post("/api/stream/{serial}/start", echo("start"));
  r.get("/static/{path...}", echo("static"));
  return r;
}

// handle() gets a named request, not a temporary, because handlers take it by reference.
// run_sync() drives the coroutine to its end before req goes out of scope.
HttpResponse call(const Router& r, std::string method, std::string target) {
  auto req = make_request(std::move(method), std::move(target));
  return run_sync(r.handle(req));
}

TEST(RouterTest, MatchesRoutesAndFillsPathParameters) {
  struct Case {
    std::string method, path;
    int status;
    std::string route;
    nlohmann::json params;
  };
  const std::vector<Case> cases = {
      {"GET", "/", 200, "index", nlohmann::json::object()},
      {"GET", "/api/devices", 200, "devices", nlohmann::json::object()},
      {"POST", "/api/devices/R58M123/label", 200, "label", {{"serial", "R58M123"}}},
      // Serials of network phones carry a colon, which browsers encode.
      {"POST", "/api/devices/192.168.1.5%3A5555/label", 200, "label", {{"serial", "192.168.1.5:5555"}}},
      {"POST", "/api/stream/start-all", 200, "start-all", nlohmann::json::object()},
      {"POST", "/api/stream/abc/start", 200, "start", {{"serial", "abc"}}},
      // The tail keeps the rest of the path as received.
      {"GET", "/static/js/app.js", 200, "static", {{"path", "js/app.js"}}},
      {"GET", "/static/a%2Fb", 200, "static", {{"path", "a%2Fb"}}},
      {"HEAD", "/api/devices", 200, "devices", nlohmann::json::object()},
  };
  Router r = sample_router();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto res = call(r, c.method, c.path);
    // An assertion, since an error answer has no "route" or "params" to compare; a wrong status
    // therefore ends the whole test, not just this row.
    ASSERT_EQ(res.status, c.status);
    // For the HEAD row this also shows that handle() runs the GET route and leaves its body in the
    // response.
    EXPECT_EQ(body_json(res)["route"], c.route);
    EXPECT_EQ(body_json(res)["params"], c.params);
  }
}

// A path counts as known only when its segments fit a route: a trailing slash or an extra segment
// makes it 404, and "/static" alone fails because the tail needs something to hold. 405 is left
// for paths that fit a route under another method.
TEST(RouterTest, UnknownPathIs404AndWrongMethodIs405) {
  struct Case {
    std::string method, path;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/nothing", 404},
      {"GET", "/api/devices/", 404},
      {"POST", "/api/devices//label", 404},  // an empty serial is no serial
      {"GET", "/api/devices/x/label/extra", 404},
      {"GET", "/static", 404},
      {"POST", "/api/devices", 405},
      {"GET", "/api/devices/x/label", 405},
  };
  Router r = sample_router();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto res = call(r, c.method, c.path);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.content_type, "application/json");
    EXPECT_TRUE(body_json(res).contains("error"));
  }
  // The 405 also names the method that would have worked: the label path is registered for POST
  // alone.
  EXPECT_EQ(call(r, "GET", "/api/devices/x/label").headers.find("Allow")->second, "POST");
}

TEST(RouterTest, TypedParametersRefuseMissingOrMistypedValuesWith422) {
  Router r;
  r.post("/typed", [](HttpRequest& req) -> awaitable<HttpResponse> {
    // Values in a braced list are evaluated from left to right, so with several bad parameters the
    // leftmost one would be reported. Each 422 row below breaks just one, which keeps the expected
    // name unambiguous.
    co_return json_response(200, {{"x", require_int(req, "x")},
                                  {"order", int_param(req, "order", 7)},
                                  {"enabled", bool_param(req, "enabled", true)},
                                  {"ratio", double_param(req, "ratio", 0.5)},
                                  {"label", require_text(req, "label")}});
  });
  struct Case {
    std::string query;
    int status;
    nlohmann::json expected;  // the answer for 200, the parameter named in the error for 422
  };
  // A default stands in only for an absent parameter: "enabled=" is refused although it has a
  // default, while the required label may be present and empty. In the second row "%2B4" decodes
  // to "+4" and is read as 4; a bare plus would have become a space. Numbers must use up the whole
  // text, so "12abc" and "3.5" fail as integers, and twenty nines do not fit in 64 bits.
  const std::vector<Case> cases = {
      {"x=3&label=a", 200, {{"x", 3}, {"order", 7}, {"enabled", true}, {"ratio", 0.5}, {"label", "a"}}},
      {"x=-12&order=%2B4&enabled=OFF&ratio=1e3&label=", 200,
       {{"x", -12}, {"order", 4}, {"enabled", false}, {"ratio", 1000.0}, {"label", ""}}},
      {"x=0&enabled=Yes&label=b", 200, {{"x", 0}, {"order", 7}, {"enabled", true}, {"ratio", 0.5}, {"label", "b"}}},
      {"x=1&enabled=0&label=c", 200, {{"x", 1}, {"order", 7}, {"enabled", false}, {"ratio", 0.5}, {"label", "c"}}},
      {"label=a", 422, "x"},
      {"x=&label=a", 422, "x"},
      {"x=3.5&label=a", 422, "x"},
      {"x=12abc&label=a", 422, "x"},
      {"x=99999999999999999999&label=a", 422, "x"},
      {"x=3", 422, "label"},
      {"x=3&label=a&order=seven", 422, "order"},
      {"x=3&label=a&enabled=maybe", 422, "enabled"},
      {"x=3&label=a&enabled=", 422, "enabled"},
      {"x=3&label=a&ratio=nan", 422, "ratio"},
      {"x=3&label=a&ratio=inf", 422, "ratio"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto res = call(r, "POST", "/typed?" + c.query);
    ASSERT_EQ(res.status, c.status);
    // Comparing the whole object checks the defaults along with the values sent. For a 422 the
    // expected JSON is a plain string, which must occur in the error text.
    if (c.status == 200)
      EXPECT_EQ(body_json(res), c.expected);
    else
      EXPECT_NE(body_json(res)["error"].get<std::string>().find(c.expected.get<std::string>()), std::string::npos);
  }
}

TEST(QueryTest, DecodesLikeABrowserForm) {
  struct Case {
    std::string query;
    std::vector<std::pair<std::string, std::string>> pairs;
  };
  // Splitting comes before decoding, so "%2B" ends up as a real plus while "+" turns into a space.
  // A piece without "=" is a key with an empty value, an empty piece as in "&&" is dropped, a
  // broken escape stays as written, and a repeated key keeps both values.
  const std::vector<Case> cases = {
      {"a=1&b=two+words", {{"a", "1"}, {"b", "two words"}}},
      {"text=%C3%A8%20ok%2B1", {{"text", "\xC3\xA8 ok+1"}}},
      {"flag&empty=&=v", {{"", "v"}, {"empty", ""}, {"flag", ""}}},
      {"bad=%zz%4", {{"bad", "%zz%4"}}},
      {"k=1&k=2&&", {{"k", "1"}, {"k", "2"}}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_query(c.query);
    // The parsed query iterates in key order, not in the order received: "flag&empty=&=v" comes
    // out as "", "empty", "flag". Equal keys keep their order of arrival, so k=1 stays ahead of
    // k=2.
    std::vector<std::pair<std::string, std::string>> pairs(parsed.begin(), parsed.end());
    EXPECT_EQ(pairs, c.pairs) << c.query;
  }
}

TEST(HttpTypesTest, DownloadsCarryASafeFileName) {
  struct Case {
    std::string filename, header;
  };
  // Characters are replaced one for one: in the second row the space and each quote become an
  // underscore, giving "saldi__2026_.csv". A quote left in would end the quoted value early, and a
  // CR LF would start a header of its own.
  const std::vector<Case> cases = {
      {"tessaro-settings-20261220.json", "attachment; filename=\"tessaro-settings-20261220.json\""},
      {"saldi \"2026\".csv", "attachment; filename=\"saldi__2026_.csv\""},
      {"a\r\nSet-Cookie: x", "attachment; filename=\"a__Set-Cookie__x\""},
      {"../../etc/passwd", "attachment; filename=\".._.._etc_passwd\""},
  };
  for (const auto& c : cases) {
    auto res = download_response("dati", "text/csv", c.filename);
    EXPECT_EQ(res.headers.find("content-disposition")->second, c.header) << c.filename;
    EXPECT_EQ(res.body, "dati");
    EXPECT_EQ(res.content_type, "text/csv");
  }
}

// Only HttpError carries its own status and body to the client. Anything else thrown by a handler
// ends as a 500 with a JSON error.
TEST(RouterTest, HandledFailuresKeepTheirAnswerAndOthersBecome500) {
  Router r;
  r.get("/handled", [](HttpRequest&) -> awaitable<HttpResponse> {
    throw HttpError(409, {{"ok", false}, {"error", "occupato"}});
    // Never reached, but its co_return makes the lambda a coroutine. Without it the throw would
    // happen during the call itself instead of when the router awaits the handler.
    co_return ok();
  });
  r.get("/crash", [](HttpRequest&) -> awaitable<HttpResponse> {
    throw std::runtime_error("boom");
    co_return ok();
  });
  r.get("/crash-other", [](HttpRequest&) -> awaitable<HttpResponse> {
    // An int does not derive from std::exception, so a handler for that type alone would let it
    // through.
    throw 42;
    co_return ok();
  });

  auto handled = call(r, "GET", "/handled");
  EXPECT_EQ(handled.status, 409);
  // Compared as raw text, so the order of the keys is part of the check; parsing first would hide
  // a change from "ok", "error" to "error", "ok".
  EXPECT_EQ(handled.body, R"({"ok":false,"error":"occupato"})");

  for (const char* path : {"/crash", "/crash-other"}) {
    auto res = call(r, "GET", path);
    EXPECT_EQ(res.status, 500) << path;
    EXPECT_EQ(res.content_type, "application/json");
    // The failure's own text stays inside the service.
    EXPECT_EQ(res.body.find("boom"), std::string::npos);
    EXPECT_TRUE(body_json(res).contains("error"));
  }
}

// The server asks before reading a body how much of it the route takes and
// where it goes; the route that would serve the request decides.
TEST(RouterTest, BodyPolicyFollowsTheRouteThatWouldServe) {
  Router r;
  // This must be registered before "/api/bulk/{action}", which fits the same path and would
  // otherwise impose its 4096 bytes. The unsigned literal matters too: 2u << 30 is 2147483648, one
  // more than a 32-bit int can hold.
  r.post("/api/bulk/install", echo("install"), BodyPolicy{2u << 30, true});
  r.post("/api/bulk/{action}", echo("bulk"), BodyPolicy{4096, false});
  r.add("GET", "/api/big/{name}", echo("big"), BodyPolicy{1u << 20, false});
  // The same path as the install route but without a policy: the limit belongs to method and path
  // together, so PUT gets the default and not the 2 GiB of POST.
  r.put("/api/bulk/install", echo("replace"));
  struct Case {
    const char* method;
    const char* path;
    std::size_t max_bytes;
    bool to_file;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/bulk/install", 2u << 30, true},  // the first match wins
      {"POST", "/api/bulk/shell", 4096, false},
      {"PUT", "/api/bulk/install", DEFAULT_BODY_LIMIT, false},
      {"HEAD", "/api/big/x", 1u << 20, false},  // HEAD is served by GET
      {"DELETE", "/api/bulk/install", DEFAULT_BODY_LIMIT, false},
      {"POST", "/nowhere", DEFAULT_BODY_LIMIT, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // A request that no route would serve still gets a policy, the default one, whether the path
    // is unknown or only the method is wrong, as with DELETE.
    const BodyPolicy policy = r.body_policy(c.method, c.path);
    EXPECT_EQ(policy.max_bytes, c.max_bytes);
    EXPECT_EQ(policy.to_file, c.to_file);
  }
}

// admit() is the middleware alone (the server's check before the body);
// handle_admitted() then runs the route without asking again.
TEST(RouterTest, AdmitRunsOnlyTheChainAndHandleAdmittedOnlyTheRoute) {
  Router r = sample_router();
  int chain_runs = 0;
  r.use([&](HttpRequest& req) -> std::optional<HttpResponse> {
    ++chain_runs;
    // The name is looked up in lower case while the request below stores "X-Refuse", so this
    // relies on header names matching without regard to case.
    if (req.header("x-refuse")) return error_response(403, "no");
    if (req.header("x-throw")) throw HttpError(400, {{"error", "male"}});
    return std::nullopt;
  });
  auto refused = make_request("GET", "/api/devices");
  refused.headers.emplace("X-Refuse", "1");
  ASSERT_TRUE(r.admit(refused));
  EXPECT_EQ(r.admit(refused)->status, 403);
  auto throwing = make_request("GET", "/api/devices");
  throwing.headers.emplace("X-Throw", "1");
  // An HttpError thrown by the middleware comes back from admit() as an ordinary refusal, so the
  // caller has no exception to deal with.
  EXPECT_EQ(r.admit(throwing)->status, 400);

  auto passing = make_request("GET", "/api/devices");
  EXPECT_FALSE(r.admit(passing));
  // The four admit() calls above have each run the chain. Starting again from zero makes the count
  // below belong to handle_admitted() alone.
  chain_runs = 0;
  auto answer = run_sync(r.handle_admitted(passing));
  EXPECT_EQ(body_json(answer)["route"], "devices");
  EXPECT_EQ(chain_runs, 0);
}

TEST(RouterTest, MiddlewareRunsInOrderBeforeRoutesAndCanEndTheRequest) {
  Router r = sample_router();
  std::vector<std::string> seen;
  r.use([&seen](HttpRequest& req) -> std::optional<HttpResponse> {
    seen.push_back("first " + req.path);
    return std::nullopt;
  });
  // The second middleware does the blocking, so the first must already have let the request pass;
  // this is why both appear in the list for each of the two requests.
  r.use([&seen](HttpRequest& req) -> std::optional<HttpResponse> {
    seen.push_back("second " + req.path);
    if (req.header("X-Block")) return error_response(403, "no");
    return std::nullopt;
  });

  EXPECT_EQ(call(r, "GET", "/api/devices").status, 200);
  // Unknown paths go through the chain too, so it guards everything.
  auto blocked = make_request("GET", "/nowhere");
  blocked.headers.emplace("x-block", "1");
  // Without the block this path would give 404. Getting 403 shows that the chain is asked before
  // any route is matched.
  EXPECT_EQ(run_sync(r.handle(blocked)).status, 403);
  EXPECT_EQ(seen, (std::vector<std::string>{"first /api/devices", "second /api/devices", "first /nowhere",
                                            "second /nowhere"}));
}

TEST(RouterTest, WebSocketRoutesRunTheChainBeforeTheHandshake) {
  Router r;
  r.add_websocket("/ws/stream/{serial}",
                  [](HttpRequest&, std::shared_ptr<WsConnection>) -> awaitable<void> { co_return; });
  // Added after the WebSocket route and still applied to it: the chain covers routes whatever the
  // order of registration.
  r.use([](HttpRequest& req) -> std::optional<HttpResponse> {
    if (req.header("Origin") == std::optional<std::string_view>("http://evil.example"))
      return error_response(403, "origine non consentita");
    return std::nullopt;
  });

  // route_websocket() fills the path parameters of the request it is given, decoding "%3A" to a
  // colon, so the test keeps the request to read the serial afterwards.
  auto good = make_request("GET", "/ws/stream/R58%3A1");
  auto accepted = r.route_websocket(good);
  EXPECT_FALSE(accepted.refusal);
  EXPECT_NE(accepted.handler, nullptr);
  EXPECT_EQ(good.path_param("serial"), "R58:1");

  auto evil = make_request("GET", "/ws/stream/R58");
  evil.headers.emplace("Origin", "http://evil.example");
  auto refused = r.route_websocket(evil);
  // The next line dereferences the refusal, so the test has to stop here if there is none.
  ASSERT_TRUE(refused.refusal);
  EXPECT_EQ(refused.refusal->status, 403);
  EXPECT_EQ(refused.handler, nullptr);

  // The third outcome: neither a refusal nor a handler means that the chain let the request pass
  // but no WebSocket route fits the path. A caller must check both fields to tell this from a
  // refusal.
  auto elsewhere = make_request("GET", "/api/devices");
  auto plain = r.route_websocket(elsewhere);
  EXPECT_FALSE(plain.refusal);
  EXPECT_EQ(plain.handler, nullptr);
}

}  // namespace
}  // namespace tessaro::web
