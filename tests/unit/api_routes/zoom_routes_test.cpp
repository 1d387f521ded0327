// Zoom, unzoom and stream-quality through the router on a real stream
// manager: which phones are refused, what the stored overrides and the
// serving session become, and what stream-quality answers.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "route_fixture.hpp"
#include "web/routes_zoom.hpp"

namespace tessaro::web {
namespace {

using devices::DeviceStatus;
using nlohmann::ordered_json;
using testing::json_of;

class ZoomRoutes : public testing::RouteFixture {
 protected:
  void SetUp() override {
    config::AppSettings settings;
    // Three low global values, each below the zoom quality of 720, 15 and 500000, so a zoomed
    // session can be told from a plain one in each field. The tests' expected answers repeat them.
    settings.stream.max_size = 600;
    settings.stream.max_fps = 5;
    settings.stream.bit_rate = 100000;
    build([](App& app) { register_zoom_routes(app); }, settings);
    // The routes look at the status in this list. "nessuno", used below, is deliberately not added
    // and stands for an unknown phone.
    add_phone("on", DeviceStatus::ONLINE);
    add_phone("off", DeviceStatus::OFFLINE);
  }
  // The overrides of the session now serving a phone. Without a live session the check fails, and
  // empty overrides are returned so that the test can go on without reading through a null
  // pointer. That failure matters where empty overrides are the expected result.
  streaming::StreamOverrides session_overrides(const std::string& serial) {
    auto stream = app_->streams->get_stream(serial);
    EXPECT_TRUE(stream && stream->alive()) << serial;
    return stream ? stream->overrides() : streaming::StreamOverrides{};
  }
};

TEST_F(ZoomRoutes, PhonesThatAreMissingOrNotOnlineAreRefused) {
  for (const char* path : {"/api/devices/off/zoom", "/api/devices/nessuno/zoom", "/api/devices/off/stream-quality",
                           "/api/devices/nessuno/stream-quality?max_fps=10"}) {
    SCOPED_TRACE(path);
    const auto res = post(path);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(json_of(res), (ordered_json{{"ok", false}, {"error", "device non online"}}));
  }
  // A refusal comes before any effect: no session was started and no override was saved.
  EXPECT_EQ(app_->streams->get_stream("off"), nullptr);
  EXPECT_EQ(override_saves_, 0);
  // Unzoom asks nothing of the phone.
  EXPECT_EQ(json_of(post("/api/devices/off/unzoom")), (ordered_json{{"ok", true}}));
}

TEST_F(ZoomRoutes, ZoomRaisesTheSessionAndUnzoomPutsTheRecordBack) {
  // Started through run() because the session belongs to the fixture's loop. Its first adb command
  // never answers, so it stays alive and unchanged until a route replaces it.
  run(app_->streams->start_stream("on"));
  const auto before = app_->streams->get_stream("on");

  ASSERT_EQ(json_of(post("/api/devices/on/zoom")), (ordered_json{{"ok", true}}));
  EXPECT_NE(app_->streams->get_stream("on"), before);  // restarted
  // The three values are max_size, max_fps and bit_rate in that order, as the saved record below
  // shows by name.
  EXPECT_EQ(session_overrides("on"), (streaming::StreamOverrides{720, 15, 500000}));
  EXPECT_EQ(saved_overrides_, (ordered_json{{"on", {{"max_size", 720}, {"max_fps", 15}, {"bit_rate", 500000}}}}));

  const auto zoomed = app_->streams->get_stream("on");
  ASSERT_EQ(json_of(post("/api/devices/on/unzoom")), (ordered_json{{"ok", true}}));
  // The phone's whole entry is gone; an entry with empty fields would not equal {}.
  EXPECT_EQ(saved_overrides_, ordered_json::object());
  // Back at the grid quality at once: a new session on the global values.
  EXPECT_NE(app_->streams->get_stream("on"), zoomed);
  // Empty overrides mean that the session follows the global values 600, 5 and 100000.
  EXPECT_EQ(session_overrides("on"), streaming::StreamOverrides{});

  // An unzoom without a zoom before it leaves the session alone.
  const auto plain = app_->streams->get_stream("on");
  ASSERT_EQ(post("/api/devices/on/unzoom").status, 200);
  EXPECT_EQ(app_->streams->get_stream("on"), plain);
}

TEST_F(ZoomRoutes, UnzoomRestartsNothingWhenThePhonesOwnQualityIsTheZoomQuality) {
  // The session starts with the very values that zoom sets. What unzoom goes back to is then what
  // is already running, so a restart would only interrupt the picture.
  run(app_->streams->start_stream("on", streaming::StreamOverrides{720, 15, 500000}));
  ASSERT_EQ(post("/api/devices/on/zoom").status, 200);
  // Taken after the zoom, so the test speaks only of the unzoom and leaves open whether the zoom
  // itself restarted the session.
  const auto zoomed = app_->streams->get_stream("on");
  ASSERT_EQ(post("/api/devices/on/unzoom").status, 200);
  EXPECT_EQ(app_->streams->get_stream("on"), zoomed);
}

// The phone is online, so the request is accepted with 200, but with no session to raise it
// neither starts one nor saves an override.
TEST_F(ZoomRoutes, ZoomWithoutASessionStartsNothing) {
  ASSERT_EQ(post("/api/devices/on/zoom").status, 200);
  EXPECT_EQ(app_->streams->get_stream("on"), nullptr);
  EXPECT_EQ(override_saves_, 0);
}

TEST_F(ZoomRoutes, AFailedSaveOfTheOverridesIs500WithItsText) {
  run(app_->streams->start_stream("on"));
  // Set after the session has started, so the save made by stream-quality is the one that fails.
  // The route passes the store's text on unchanged.
  override_save_error_ = "disco pieno";
  const auto res = post("/api/devices/on/stream-quality?max_fps=20");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(json_of(res), (ordered_json{{"ok", false}, {"error", "disco pieno"}}));
}

TEST_F(ZoomRoutes, StreamQualityAnswersTheOverrideOrTheGlobalValue) {
  struct Case {
    const char* query;
    ordered_json answer;
    ordered_json record;  // the phone's entry afterwards; null: none
    streaming::StreamOverrides session;
  };
  // For "?max_fps=15" the answer fills the gaps from the global settings (600 and 100000), while
  // the record keeps only max_fps and the session has no value for the other two. The order of the
  // rows matters: the second leaves a full record behind, so the third shows that zeros and
  // negatives really remove it.
  const Case cases[] = {
      {"?max_fps=15",
       {{"ok", true}, {"max_size", 600}, {"max_fps", 15}, {"bit_rate", 100000}},
       {{"max_fps", 15}},
       {std::nullopt, 15, std::nullopt}},
      {"?max_size=1080&max_fps=30&bit_rate=4000000",
       {{"ok", true}, {"max_size", 1080}, {"max_fps", 30}, {"bit_rate", 4000000}},
       {{"max_size", 1080}, {"max_fps", 30}, {"bit_rate", 4000000}},
       {1080, 30, 4000000}},
      // 0 and below mean "no override": the record goes.
      {"?max_size=0&max_fps=-5&bit_rate=0",
       {{"ok", true}, {"max_size", 600}, {"max_fps", 5}, {"bit_rate", 100000}},
       nullptr,
       {}},
      {"",
       {{"ok", true}, {"max_size", 600}, {"max_fps", 5}, {"bit_rate", 100000}},
       nullptr,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // Stops the session of the previous row, so that the request has to start one itself. The
    // saved record is not reset and carries over from row to row.
    run(app_->streams->stop_stream("on"));
    // Cleared by hand, so that the true checked at the end can only come from this request.
    app_->adb->get_device("on")->streaming = false;
    const auto res = post(std::string("/api/devices/on/stream-quality") + c.query);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(json_of(res), c.answer);
    // A removed record has no entry at all for the phone. Otherwise both sides are parsed again as
    // plain json, whose objects are compared without regard to key order, unlike those of
    // ordered_json.
    if (c.record.is_null()) EXPECT_FALSE(saved_overrides_.contains("on")) << saved_overrides_.dump();
    else EXPECT_EQ(nlohmann::json::parse(saved_overrides_["on"].dump()), nlohmann::json::parse(c.record.dump()));
    // A phone without a session gets one, and the flag says so.
    EXPECT_EQ(session_overrides("on"), c.session);
    EXPECT_TRUE(app_->adb->get_device("on")->streaming);
  }
}

TEST_F(ZoomRoutes, StreamQualityRefusesValuesThatAreNoWholeNumbers) {
  // The query is stricter than the settings body: 1.5 is refused and not cut to 1, and a number
  // beyond the range of a 32-bit int is refused and not clamped.
  for (const char* query : {"?max_fps=dieci", "?max_size=1.5", "?bit_rate=99999999999"}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(post(std::string("/api/devices/on/stream-quality") + query).status, 422);
  }
  EXPECT_EQ(override_saves_, 0);
}

}  // namespace
}  // namespace tessaro::web
