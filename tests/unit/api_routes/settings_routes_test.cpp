// The settings routes: the update walk's conversions and clamps, the 500 at
// a value that is no whole number (earlier keys kept in memory, nothing
// saved), the run-at-login call, the secrets that never leave, and the
// export's keys, order, file name and header.
#include <chrono>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/device_stores.hpp"
#include "config/settings_export.hpp"
#include "config/settings_update.hpp"
#include "logging/log_manager.hpp"
#include "route_fixture.hpp"
#include "web/app_version.hpp"
#include "web/routes_settings.hpp"

namespace tessaro::web {
namespace {

using nlohmann::ordered_json;
using testing::json_of;

TEST(SettingsUpdate, ConversionsAndClampsPerKey) {
  struct Case {
    const char* body;
    // The settings' JSON form after the update must hold these members.
    const char* expect;
  };
  const Case cases[] = {
      {R"({"grid_columns": 50})", R"({"grid_columns": 20})"},
      {R"({"grid_columns": 0})", R"({"grid_columns": 1})"},
      {R"({"grid_columns": -7})", R"({"grid_columns": 1})"},
      {R"({"grid_columns": 7.9})", R"({"grid_columns": 7})"},
      {R"({"grid_columns": " 12 "})", R"({"grid_columns": 12})"},
      {R"({"poll_interval_s": 0})", R"({"poll_interval_s": 1.0})"},
      {R"({"poll_interval_s": 2.7})", R"({"poll_interval_s": 2.0})"},
      {R"({"poll_interval_s": "30"})", R"({"poll_interval_s": 30.0})"},
      {R"({"max_concurrent_installs": -3})", R"({"max_concurrent_installs": 1})"},
      {R"({"max_concurrent_installs": 1e30})", R"({"max_concurrent_installs": 2147483647})"},
      {R"({"max_concurrent_adb_commands": 0})", R"({"max_concurrent_adb_commands": 1})"},
      {R"({"max_concurrent_adb_commands": 500})", R"({"max_concurrent_adb_commands": 64})"},
      {R"({"stream": {"max_size": 4000, "video_codec": "vp9"}})",
       R"({"stream": {"max_size": 1920, "video_codec": "h264"}})"},
      {R"({"stream": {"max_size": 100, "max_fps": 0, "bit_rate": 1}})",
       R"({"stream": {"max_size": 240, "max_fps": 1, "bit_rate": 50000}})"},
      {R"({"stream": {"max_fps": 99, "bit_rate": 90000000, "video_codec": "h265"}})",
       R"({"stream": {"max_fps": 60, "bit_rate": 20000000, "video_codec": "h265"}})"},
      {R"({"stream": {"video_codec": "H265"}})", R"({"stream": {"video_codec": "h264"}})"},
      // Truthiness: only false, null, 0, "", [] and {} are false.
      {R"({"start_minimized": "no", "minimize_to_tray": [0]})", R"({"start_minimized": true, "minimize_to_tray": true})"},
      {R"({"start_minimized": 0, "minimize_to_tray": {}})", R"({"start_minimized": false, "minimize_to_tray": false})"},
      {R"({"stream": {"software_encoder": 0.5}})", R"({"stream": {"software_encoder": true}})"},
      {R"({"stream": {"software_encoder": ""}})", R"({"stream": {"software_encoder": false}})"},
      // Keys the route does not own change nothing, at either level.
      {R"({"stream": {"max_concurrent_stream_starts": 8}})", R"({"stream": {"max_concurrent_stream_starts": 4}})"},
      {R"({"host": "127.0.0.1", "port": 1, "access_token": "x"})", R"({"host": "0.0.0.0", "port": 8470})"},
      {R"({"stream": 5, "grid_columns": 3})", R"({"grid_columns": 3, "stream": {"max_size": 600}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    config::AppSettings settings;
    const auto result = config::apply_settings_update(settings, ordered_json::parse(c.body));
    EXPECT_TRUE(result.ok) << result.error;
    const ordered_json after = settings.to_json();
    const ordered_json expected = ordered_json::parse(c.expect);
    for (const auto& [key, value] : expected.items()) {
      if (value.is_object()) {
        for (const auto& [inner, v] : value.items()) EXPECT_EQ(after[key][inner], v) << key << "." << inner;
      } else {
        EXPECT_EQ(after[key], value) << key;
      }
    }
    EXPECT_EQ(settings.access_token, "");
  }
}

TEST(SettingsUpdate, AValueThatIsNoWholeNumberStopsTheWalkAtItsKey) {
  // Text is accepted only if it holds a whole number, so "3.5" and "" are refused, although the
  // bare number 7.9 is accepted and cut to 7. Booleans, null and arrays are refused here even
  // though the yes/no keys take them.
  for (const char* bad : {R"("tre")", "true", "null", "[3]", R"("3.5")", R"("")"}) {
    SCOPED_TRACE(bad);
    config::AppSettings settings;
    // The bad value sits in the middle: grid_columns and max_fps stand before it, start_minimized
    // after it. The checks below use these to see how far the walk came. ordered_json keeps the
    // keys in the order written.
    const auto body = ordered_json::parse(std::string(R"({"grid_columns": 9, "stream": {"max_fps": 30, "max_size": )") +
                                          bad + R"(}, "start_minimized": true})");
    const auto result = config::apply_settings_update(settings, body);
    EXPECT_FALSE(result.ok);
    // The error names a nested key by its path, with a dot between the levels.
    EXPECT_NE(result.error.find("stream.max_size"), std::string::npos) << result.error;
    EXPECT_EQ(settings.grid_columns, 9);        // before the bad key: applied
    EXPECT_EQ(settings.stream.max_fps, 30);     // before it in the same object
    EXPECT_EQ(settings.stream.max_size, 600);   // the bad key itself
    EXPECT_FALSE(settings.start_minimized);     // after it: never reached
  }
}

class SettingsRoutes : public testing::RouteFixture {
 protected:
  void SetUp() override {
    config::AppSettings settings;
    // Both secrets contain the word "segreto", so one search of an answer's text finds either of
    // them.
    settings.ledger_sync_token = "segreto-ledger";
    settings.access_token = "segreto-accesso";
    build(
        [this](App& app) {
          SettingsRouteHooks hooks;
          // Notes the request first and then answers from boot_error_, where an empty text means
          // success. Both are read at call time, so a test can switch to failure between two
          // requests.
          hooks.set_run_at_boot = [this](bool enabled, std::string& error) {
            boot_calls_.push_back(enabled);
            error = boot_error_;
            return boot_error_.empty();
          };
          hooks.now = [this] { return now_; };
          register_settings_routes(app, hooks);
        },
        settings);
  }
  // Reads the file from disk on each call, so it shows what was really written and not what the
  // application holds in memory.
  ordered_json saved_file() const {
    return ordered_json::parse(test_support::read_text(config_dir() / "config.json"));
  }

  std::vector<bool> boot_calls_;
  std::string boot_error_;
  std::chrono::system_clock::time_point now_{};
};

TEST_F(SettingsRoutes, GetLeavesOutBothSecretsAndKeepsTheFieldOrder) {
  const auto res = get("/api/settings");
  ASSERT_EQ(res.status, 200);
  // Searching the raw text finds a secret under any key and at any depth; the two checks below
  // only look for the known names at the top level.
  EXPECT_EQ(res.body.find("segreto"), std::string::npos) << res.body;
  const auto body = json_of(res);
  EXPECT_FALSE(body.contains("ledger_sync_token"));
  EXPECT_FALSE(body.contains("access_token"));
  // to_json(false) is the form without the secrets. As both sides are ordered_json, this also
  // fails if the fields come in another order.
  EXPECT_EQ(body, app_->settings.to_json(false));
}

TEST_F(SettingsRoutes, AnUpdateIsSavedWholeWithTheSecretsAndAppliesInPlace) {
  const auto res = post("/api/settings", R"({"stream": {"max_fps": 12}, "grid_columns": 8, "poll_interval_s": 3})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(json_of(res), (ordered_json{{"ok", true}}));
  EXPECT_EQ(app_->settings.stream.max_fps, 12);
  EXPECT_DOUBLE_EQ(app_->settings.poll_interval_s, 3.0);
  const auto file = saved_file();
  EXPECT_EQ(file["grid_columns"], 8);
  EXPECT_EQ(file["stream"]["max_fps"], 12);
  // The file is the record itself: the secrets stay in it.
  EXPECT_EQ(file["ledger_sync_token"], "segreto-ledger");
  EXPECT_EQ(file["access_token"], "segreto-accesso");
  // The body did not name start_with_windows, so the login entry must not be touched by an
  // unrelated update.
  EXPECT_TRUE(boot_calls_.empty());
}

TEST_F(SettingsRoutes, ABadWholeNumberAnswers500AndSavesNothing) {
  // The good key comes first and the bad one second, so the first is already applied in memory
  // when the walk stops.
  const auto res = post("/api/settings", R"({"grid_columns": 4, "max_concurrent_installs": "molti"})");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(json_of(res)["ok"], false);
  EXPECT_EQ(app_->settings.grid_columns, 4);  // applied in memory
  EXPECT_FALSE(std::filesystem::exists(config_dir() / "config.json"));
  // A later good update saves the earlier change too.
  ASSERT_EQ(post("/api/settings", R"({"minimize_to_tray": 1})").status, 200);
  EXPECT_EQ(saved_file()["grid_columns"], 4);
  // The body sent the number 1, but the file holds a real boolean: the value is converted before
  // it is stored.
  EXPECT_EQ(saved_file()["minimize_to_tray"], true);
}

TEST_F(SettingsRoutes, AdbServersAreReplacedWholeAndARefusedEntryIs422WithTheListUnchanged) {
  auto res = post("/api/settings",
                  R"({"adb_servers": [{"name": "PC-2", "address": "10.0.0.12:5037"}, {"name": "PC-3", "ssh": "farm@pc3"}]})");
  ASSERT_EQ(res.status, 200) << res.body;
  ASSERT_EQ(app_->settings.adb_servers.size(), 2u);
  EXPECT_EQ(saved_file()["adb_servers"][1]["ssh"], "farm@pc3");
  EXPECT_EQ(json_of(get("/api/settings"))["adb_servers"][0]["address"], "10.0.0.12:5037");

  res = post("/api/settings", R"({"adb_servers": [{"name": "PC-4", "address": "10.0.0.14"}, {"name": "PC-5", "address": "198.51.100.9:5037"}]})");
  EXPECT_EQ(res.status, 422);
  EXPECT_NE(json_of(res)["error"].get<std::string>().find("non è un indirizzo di rete privata"), std::string::npos);
  ASSERT_EQ(app_->settings.adb_servers.size(), 2u);
  EXPECT_EQ(app_->settings.adb_servers[0].name, "PC-2");
}

TEST_F(SettingsRoutes, BodiesThatAreNotObjectsAre422) {
  // These fail before the walk begins and answer 422. A proper object with a bad value inside is
  // the other case and answers 500.
  for (const char* body : {"[1, 2]", "\"grid_columns\"", "non json", ""}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(post("/api/settings", body).status, 422);
  }
}

TEST_F(SettingsRoutes, StartWithWindowsCallsTheLoginEntryAndAFailureOnlyWarns) {
  // Any text that is not empty counts as true, even one in Italian, so the hook receives true.
  ASSERT_EQ(post("/api/settings", R"({"start_with_windows": "sì"})").status, 200);
  EXPECT_EQ(boot_calls_, (std::vector<bool>{true}));
  EXPECT_TRUE(saved_file()["start_with_windows"]);

  boot_error_ = "accesso negato al registro";
  ASSERT_EQ(post("/api/settings", R"({"start_with_windows": 0})").status, 200);
  // The list keeps the call from the first request, so the new entry is the false at its end.
  EXPECT_EQ(boot_calls_, (std::vector<bool>{true, false}));
  EXPECT_FALSE(saved_file()["start_with_windows"]);  // stored anyway
  // The hook's failure leaves the status at 200, so the warning in the log is the only sign of it.
  // It must be the newest entry, which means nothing may be logged after it for this request.
  const auto last = logs().history(1)[0];
  EXPECT_EQ(last["level"], "warn");
  EXPECT_EQ(last["message"], "Errore impostazione avvio Windows: accesso negato al registro");
}

TEST_F(SettingsRoutes, ExportHoldsTheKeysInOrderWithoutSecretsAsADownload) {
  // 5 March 2025, 09:07:02.25 UTC.
  now_ = std::chrono::system_clock::time_point(std::chrono::seconds(1741165622)) + std::chrono::milliseconds(250);
  // The stores are written directly here, before any request has saved settings, so the test sees
  // to the directory itself.
  std::filesystem::create_directories(config_dir());
  // Z9 is put in before A1 to tell kept order from sorted order: the labels must come out as
  // written, while the played list below must come out sorted.
  ASSERT_TRUE(config::save_labels(ordered_json{{"Z9", "Banco è"}, {"A1", "uno"}}));
  ASSERT_TRUE(config::save_tags(ordered_json{{"A1", {"rosso", "nord"}}}));
  ASSERT_TRUE(config::save_played({"Z9", "A1"}));
  ASSERT_TRUE(config::save_label_colors(ordered_json{{"A1", "#ff0000"}}));
  ASSERT_TRUE(config::save_device_order(ordered_json{{"A1", 3}}));

  const auto res = get("/api/settings/export");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.content_type, "application/json");
  auto disposition = res.headers.find("Content-Disposition");
  ASSERT_NE(disposition, res.headers.end());
  // The time in the name comes from the now hook and drops the quarter of a second that
  // exported_at keeps.
  EXPECT_EQ(disposition->second, "attachment; filename=\"tessaro-config-20250305-090702.json\"");
  EXPECT_EQ(res.body.find("segreto"), std::string::npos);
  EXPECT_NE(res.body.find("\"Banco è\""), std::string::npos);  // written as itself
  EXPECT_NE(res.body.find("\n  \"exported_at\""), std::string::npos);  // two-space indent

  const auto body = json_of(res);
  // Comparing the whole list of names catches an extra key as well as a wrong order, which looking
  // up single keys would not.
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "exported_at", "settings", "labels", "tags", "played", "known"}));
  EXPECT_EQ(body["version"], APP_VERSION);
  EXPECT_EQ(body["exported_at"], "2025-03-05T09:07:02.250000+00:00");
  EXPECT_EQ(body["settings"], app_->settings.to_json(false));
  EXPECT_EQ(body["labels"], (ordered_json{{"Z9", "Banco è"}, {"A1", "uno"}}));
  EXPECT_EQ(body["tags"], (ordered_json{{"A1", {"rosso", "nord"}}}));
  EXPECT_EQ(body["played"], (ordered_json{"A1", "Z9"}));
  // Nothing was saved for this key, and it is still present as an empty object.
  EXPECT_EQ(body["known"], ordered_json::object());
  EXPECT_EQ(res.body.find("#ff0000"), std::string::npos);  // colours and order are not exported
}

TEST(SettingsExportTime, IsoFormWithMicrosecondsOnlyWhenThereAreAny) {
  using namespace std::chrono;
  const system_clock::time_point base(seconds(1741165622));
  struct Case {
    system_clock::time_point t;
    const char* iso;
  };
  // The fraction is left out at exactly zero microseconds and otherwise padded to six digits, so 7
  // becomes .000007. The last row is 29 February 2000, a leap day in a century year.
  for (const auto& c : {Case{base, "2025-03-05T09:07:02+00:00"},
                        Case{base + microseconds(7), "2025-03-05T09:07:02.000007+00:00"},
                        Case{system_clock::time_point(seconds(951782400)), "2000-02-29T00:00:00+00:00"}}) {
    EXPECT_EQ(config::iso_utc(c.t), c.iso);
  }
  // One microsecond short of the next second still gives 090702: the name cuts the fraction and
  // does not round.
  EXPECT_EQ(config::settings_export_file_name(base + microseconds(999999)), "tessaro-config-20250305-090702.json");
}

}  // namespace
}  // namespace tessaro::web
