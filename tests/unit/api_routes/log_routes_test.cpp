// GET "/api/logs" and POST "/api/client-log": the history's limit, the
// level each client line is logged at, the lines refused, and the bounds on
// a line's size and on how many a page may send.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logging/log_manager.hpp"
#include "route_fixture.hpp"
#include "web/client_log.hpp"
#include "web/routes_logs.hpp"

namespace tessaro::web {
namespace {

using nlohmann::ordered_json;
using testing::json_of;

class LogRoutes : public testing::RouteFixture {
 protected:
  void SetUp() override {
    // The route asks for the time through this lambda, so the tests decide when a rate window
    // ends. Time stands still until a test moves now_.
    build([this](App& app) { register_log_routes(app, [this] { return now_; }); });
  }
  // Needs at least one line in the history, since it reads element 0 of the newest one. The entry
  // is returned as a copy and can be compared after more lines were logged.
  ordered_json last_entry() { return logs().history(1)[0]; }
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
};

TEST_F(LogRoutes, ClientLinesAreLoggedAtTheirLevelWithTheSerial) {
  struct Case {
    const char* body;
    const char* level;
    const char* message;
    const char* serial;
  };
  // The rows pin down three rules: white space around the message is trimmed, level names are
  // matched with their case, and a level or serial that is not text counts as absent. So serial 7
  // is logged as "" and "ERROR" becomes info.
  const Case cases[] = {
      {R"({"level": "error", "message": "decoder: frame rotto", "serial": "R58M"})", "error",
       "[CLIENT] decoder: frame rotto", "R58M"},
      {R"({"level": "warn", "message": "  spazi intorno \n"})", "warn", "[CLIENT] spazi intorno", ""},
      {R"({"level": "success", "message": "ok"})", "success", "[CLIENT] ok", ""},
      {R"({"message": "senza livello"})", "info", "[CLIENT] senza livello", ""},
      // Another operation of the log manager, or no text at all: info.
      {R"({"level": "subscribe", "message": "x"})", "info", "[CLIENT] x", ""},
      {R"({"level": "ERROR", "message": "x"})", "info", "[CLIENT] x", ""},
      {R"({"level": 3, "message": "x", "serial": 7})", "info", "[CLIENT] x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Spaces the lines out, so that the cases do not all reach the rate limit at the same instant.
    now_ += std::chrono::minutes(1);
    const auto res = post("/api/client-log", c.body);
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(json_of(res), (ordered_json{{"ok", true}}));
    const auto entry = last_entry();
    EXPECT_EQ(entry["level"], c.level);
    EXPECT_EQ(entry["message"], c.message);
    EXPECT_EQ(entry["serial"], c.serial);
  }
}

TEST_F(LogRoutes, EmptyBlankAndBrokenBodiesAnswerNotOkAndLogNothing) {
  // Gives last_entry() something to read, and a known newest line. Any line logged for a refused
  // body would replace it and break the comparison at the end.
  logs().info("segnaposto");
  const auto before = last_entry();
  // Text that does not parse, JSON that is no object, and objects whose message is missing, blank
  // or not text all get the same treatment: status 200 with ok false, not an error status.
  for (const char* body : {R"({"message": ""})", R"({"message": "   \t"})", R"({"level": "error"})", "non json", "",
                           R"(["message", "x"])", R"("testo")", R"({"message": 42})"}) {
    SCOPED_TRACE(body);
    const auto res = post("/api/client-log", body);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(json_of(res), (ordered_json{{"ok", false}}));
  }
  EXPECT_EQ(last_entry(), before);
}

TEST_F(LogRoutes, ALongMessageIsCutAtACharacterBoundary) {
  // In UTF-8 an è takes two bytes. With one byte left under the limit the first è cannot fit
  // whole, so all three are dropped and the marker follows the last 'a'. Neither the prefix nor
  // the marker counts towards the limit.
  std::string message(CLIENT_LOG_MAX_MESSAGE - 1, 'a');
  message += "èèè";  // the cut falls inside the first è
  ASSERT_EQ(post("/api/client-log", ordered_json{{"message", message}}.dump()).status, 200);
  const std::string logged = last_entry()["message"];
  EXPECT_EQ(logged, "[CLIENT] " + std::string(CLIENT_LOG_MAX_MESSAGE - 1, 'a') + " […]");
}

TEST_F(LogRoutes, APageThatFloodsIsCutOffAndTheDropIsCountedOnce) {
  int logged = 0;
  // The clock does not move in this loop, so all the lines fall in one window. The first
  // CLIENT_LOG_BURST are taken and the remaining 15 are refused.
  for (int i = 0; i < CLIENT_LOG_BURST + 15; ++i) {
    const auto res = post("/api/client-log", R"({"level": "error", "message": "decoder in errore"})");
    logged += json_of(res)["ok"] == true;
  }
  EXPECT_EQ(logged, CLIENT_LOG_BURST);
  // Nothing about the loss is logged while the flood lasts; the newest entry is still the last
  // accepted line.
  EXPECT_EQ(last_entry()["message"], "[CLIENT] decoder in errore");

  // The next window takes lines again and says what was lost.
  now_ += CLIENT_LOG_WINDOW;
  ASSERT_EQ(json_of(post("/api/client-log", R"({"message": "di nuovo"})")), (ordered_json{{"ok", true}}));
  // The count of lost lines is written just before the first line of the new window, so it is the
  // older of these two entries. The 15 is the excess over the burst in the loop above.
  const auto recent = logs().history(2);
  EXPECT_EQ(recent[0]["message"], "[CLIENT] 15 righe del browser scartate: troppe in poco tempo");
  EXPECT_EQ(recent[0]["level"], "warn");
  EXPECT_EQ(recent[1]["message"], "[CLIENT] di nuovo");
}

TEST_F(LogRoutes, TheHistoryHonoursTheLimitAndZeroMeansAll) {
  // More lines than the 2000 the history gives back at most, so the limits 0 and 5000 both end at
  // 2000, while no limit at all means 200.
  for (int i = 0; i < 2100; ++i) logs().info("riga " + std::to_string(i));
  struct Case {
    const char* query;
    std::size_t size;
    const char* last;
  };
  for (const auto& c : {Case{"", 200, "riga 2099"}, Case{"?limit=3", 3, "riga 2099"}, Case{"?limit=0", 2000, "riga 2099"},
                        Case{"?limit=5000", 2000, "riga 2099"}}) {
    SCOPED_TRACE(c.query);
    const auto res = get(std::string("/api/logs") + c.query);
    ASSERT_EQ(res.status, 200);
    const auto list = json_of(res);
    ASSERT_TRUE(list.is_array());
    EXPECT_EQ(list.size(), c.size);
    EXPECT_EQ(list.back()["message"], c.last);  // oldest first
  }
  const auto three = json_of(get("/api/logs?limit=3"));
  // A limit takes the newest lines but lists them oldest first: of 0 to 2099, the last three begin
  // at 2097.
  EXPECT_EQ(three[0]["message"], "riga 2097");
  EXPECT_EQ(get("/api/logs?limit=tanti").status, 422);
}

}  // namespace
}  // namespace tessaro::web
