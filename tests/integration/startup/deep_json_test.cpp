// JSON nested 100 000 deep on every route that reads a JSON body and on
// "/ws": each route answers 422, "/ws" ignores the message, and the service
// answers afterwards. Once more with a 1 MiB stack for the service's
// threads, as Windows gives them, where a recursive copy or walk of such a
// value overflowed after 20 000 levels.
#include "farm_service.hpp"
#include "ws_client.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

using namespace tessaro::testing;
using namespace std::chrono_literals;

namespace {

constexpr int LEVELS = 100000;

std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Sets the soft stack limit of this process, which the service started
// from now on takes for every thread it runs.
void set_stack_limit(rlim_t soft) {
  rlimit limit{};
  getrlimit(RLIMIT_STACK, &limit);
  limit.rlim_cur = soft;
  setrlimit(RLIMIT_STACK, &limit);
}

class DeepJson : public ::testing::TestWithParam<rlim_t> {};

TEST_P(DeepJson, EveryJsonRouteRefusesItAndWsIgnoresIt) {
  FarmService farm(1);
  ASSERT_EQ(farm.error(), "");
  rlimit before{};
  getrlimit(RLIMIT_STACK, &before);
  if (GetParam() != 0) set_stack_limit(GetParam());
  const bool started = farm.start_service();
  setrlimit(RLIMIT_STACK, &before);
  ASSERT_TRUE(started) << farm.diagnostics();
  ASSERT_TRUE(farm.wait_for(farm.serial(0), "online", "")) << farm.diagnostics();
  const std::string base = "http://127.0.0.1:" + std::to_string(farm.service_port());

  const std::string deep = nested(LEVELS);
  struct Case {
    std::string path, body;
    int status = 422;
    std::string error = "JSON troppo annidato";
  };
  const std::vector<Case> cases = {
      {"/api/scripts/x/esegui", R"({"target":"tutti","parametri":{"a":)" + deep + "}}"},
      {"/api/settings", R"({"grid_columns":)" + deep + "}"},
      {"/api/devices/order", R"({"serials":)" + deep + "}"},
      {"/api/balances/read", R"({"serials":)" + deep + "}"},
      {"/api/ledger/sync", R"({"all":)" + deep + "}"},
      // The page's log lines are bounded to 16 KiB before they are read;
      // within that bound they nest 5 000 deep.
      {"/api/client-log", R"({"message":"x","extra":)" + deep + "}", 413, "richiesta troppo grande"},
      {"/api/client-log", R"({"message":"x","extra":)" + nested(5000) + "}"},
      {"/api/update/start", R"({"silent_args":)" + deep + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto answer = http_request("POST", base + c.path, {"Content-Type: application/json"}, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body << farm.diagnostics();
    EXPECT_NE(answer.body.find(c.error), std::string::npos) << answer.body;
  }

  WsClient ws(farm.service_port(), "/ws");
  ASSERT_TRUE(ws.connected()) << ws.error();
  ASSERT_TRUE(ws.send(R"({"action":"rotate","serial":")" + farm.serial(0) + R"(","x":)" + deep + "}"));
  // Ignored: the connection goes on with its pushes (one a second).
  for (auto until = std::chrono::steady_clock::now() + 2500ms; std::chrono::steady_clock::now() < until;)
    ASSERT_TRUE(ws.receive(3s)) << farm.diagnostics();

  const auto version = farm.get("/api/version");
  EXPECT_EQ(version.status, 200) << version.error << farm.diagnostics();
  EXPECT_EQ(farm.stop_service(), 0) << farm.diagnostics();
}

INSTANTIATE_TEST_SUITE_P(ServiceStack, DeepJson, ::testing::Values(rlim_t{0}, rlim_t{1024 * 1024}),
                         [](const auto& info) { return info.param == 0 ? std::string("Default") : std::string("OneMiB"); });

}  // namespace
