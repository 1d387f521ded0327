// The settings record: JSON form, validation, environment overrides and the
// start-up corrections, without touching files.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "config/settings_corrections.hpp"
#include "config/settings_env.hpp"

namespace tessaro::config {
namespace {

using nlohmann::json;

// Exercises the settings record in memory. Text is parsed to JSON, apply_env_overrides may change
// its members, settings_from_json validates them and builds an AppSettings, and to_json turns the
// record back into JSON; the corrections then work in place on a finished record. Overrides have
// to go in before the validation, so that a value from the environment meets the same range checks
// as one from the file. keys_of lists member names in stored order for the tests of field order,
// and env_of stands in for the process environment.
std::vector<std::string> keys_of(const nlohmann::ordered_json& j) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  return keys;
}

TEST(SettingsJson, WritesEveryFieldInOrderWithTypedValues) {
  const auto j = AppSettings{}.to_json();
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{
                            "host", "port", "adb_path", "adb_extra_ports", "adb_servers", "scrcpy_server_path", "update_url",
                            "poll_interval_s", "max_concurrent_installs", "max_concurrent_adb_commands", "grid_columns", "start_with_windows",
                            "start_minimized", "minimize_to_tray", "ledger_sync_url", "ledger_sync_token",
                            "ledger_user_id", "ledger_account_map", "ledger_accounts_csv", "stream",
                            "access_token"}));
  EXPECT_EQ(keys_of(j["stream"]), (std::vector<std::string>{"max_fps", "max_size", "bit_rate", "video_codec",
                                                            "software_encoder", "max_concurrent_stream_starts"}));
  // The interval keeps its fraction, the map is an object even when empty.
  EXPECT_EQ(j["poll_interval_s"].dump(), "5.0");
  EXPECT_EQ(j["ledger_account_map"].dump(), "{}");
  EXPECT_EQ(j["stream"].dump(),
            R"({"max_fps":5,"max_size":600,"bit_rate":100000,"video_codec":"h264","software_encoder":false,)"
            R"("max_concurrent_stream_starts":4})");
  EXPECT_TRUE(std::string(j["update_url"]).ends_with("/Tessaro/version.json"));
}

TEST(SettingsJson, LeavesSecretsOutOnRequest) {
  AppSettings s;
  s.ledger_sync_token = "segreto";
  s.access_token = "0123456789abcdef0123456789abcdef";
  // With false the two secret members are left out altogether, not blanked, so their absence
  // cannot be mistaken for an empty token.
  const auto shown = s.to_json(false);
  EXPECT_FALSE(shown.contains("ledger_sync_token"));
  EXPECT_FALSE(shown.contains("access_token"));
  EXPECT_TRUE(shown.contains("ledger_sync_url"));
  EXPECT_EQ(s.to_json(true)["ledger_sync_token"], "segreto");
}

TEST(SettingsJson, RoundTripsAChangedRecord) {
  AppSettings s;
  s.host = "192.168.1.10";
  s.port = 9001;
  s.poll_interval_s = 2.5;
  s.start_minimized = true;
  s.ledger_account_map = {{"R58M1", "acc-1"}, {"emulator-5554", "acc-2"}};
  s.stream.max_fps = 60;
  s.stream.video_codec = "h265";
  s.access_token = "";
  // Going through text hands the values over as a file would. The empty access token must come
  // back empty: settings_from_json does not make a new one.
  auto back = settings_from_json(json::parse(s.to_json().dump()));
  ASSERT_TRUE(back.settings) << back.error;
  EXPECT_EQ(*back.settings, s);
}

TEST(SettingsJson, AbsentMembersTakeDefaultsAndUnknownOnesAreIgnored) {
  // The stream object names max_fps alone, so its other members have to be filled from the
  // defaults as well. The unknown member causes no error.
  auto r = settings_from_json(json::parse(R"({"port": 9000, "colore": "blu", "stream": {"max_fps": 7}})"));
  ASSERT_TRUE(r.settings) << r.error;
  AppSettings expected;
  expected.port = 9000;
  expected.stream.max_fps = 7;
  EXPECT_EQ(*r.settings, expected);
}

TEST(SettingsJson, AcceptsRangeBoundsAndWholeNumbersWithFraction) {
  // 9000.0 passes as a whole number because its fraction is zero, and the integer 1 passes for the
  // fractional interval. The stream values lie on their limits: 60, 20000000 and 32 are the
  // highest accepted, 240 is the lowest.
  auto r = settings_from_json(json::parse(R"({
    "port": 9000.0, "poll_interval_s": 1,
    "stream": {"max_fps": 60, "max_size": 240, "bit_rate": 20000000, "max_concurrent_stream_starts": 32}})"));
  ASSERT_TRUE(r.settings) << r.error;
  EXPECT_EQ(r.settings->port, 9000);
  EXPECT_EQ(r.settings->poll_interval_s, 1.0);
  EXPECT_EQ(r.settings->stream.max_fps, 60);
  EXPECT_EQ(r.settings->stream.max_size, 240);
  EXPECT_EQ(r.settings->stream.bit_rate, 20000000);
  EXPECT_EQ(r.settings->stream.max_concurrent_stream_starts, 32);
}

TEST(SettingsJson, RejectsWrongTypesAndOutOfRangeValuesNamingTheField) {
  struct Case {
    const char* file;
    const char* field;
  };
  const Case cases[] = {
      {R"({"stream": {"max_fps": 0}})", "stream.max_fps"},
      {R"({"stream": {"max_fps": 61}})", "stream.max_fps"},
      {R"({"stream": {"max_fps": 5.5}})", "stream.max_fps"},
      {R"({"stream": {"max_size": 239}})", "stream.max_size"},
      {R"({"stream": {"max_size": 1921}})", "stream.max_size"},
      {R"({"stream": {"bit_rate": 49999}})", "stream.bit_rate"},
      {R"({"stream": {"bit_rate": 20000001}})", "stream.bit_rate"},
      {R"({"stream": {"max_concurrent_stream_starts": 0}})", "stream.max_concurrent_stream_starts"},
      {R"({"stream": {"max_concurrent_stream_starts": 33}})", "stream.max_concurrent_stream_starts"},
      {R"({"stream": {"max_fps": 18446744073709551615}})", "stream.max_fps"},
      {R"({"stream": {"software_encoder": "yes"}})", "stream.software_encoder"},
      {R"({"stream": 5})", "stream"},
      {R"({"max_concurrent_adb_commands": 0})", "max_concurrent_adb_commands"},
      {R"({"max_concurrent_adb_commands": 65})", "max_concurrent_adb_commands"},
      {R"({"port": "9000"})", "port"},
      {R"({"port": 0})", "port"},
      {R"({"port": 65536})", "port"},
      {R"({"host": 127})", "host"},
      {R"({"start_minimized": 1})", "start_minimized"},
      {R"({"poll_interval_s": 0})", "poll_interval_s"},
      {R"({"poll_interval_s": "5"})", "poll_interval_s"},
      {R"({"max_concurrent_installs": 0})", "max_concurrent_installs"},
      {R"({"ledger_account_map": {"R58M1": 7}})", "ledger_account_map"},
      {R"({"ledger_account_map": ["R58M1"]})", "ledger_account_map"},
      {R"({"access_token": null})", "access_token"},
      {R"({"adb_servers": {"name": "PC-2"}})", "adb_servers"},
      {R"({"adb_servers": [{"name": "PC-2", "address": "8.8.8.8:5037"}]})", "adb_servers[0].address"},
  };
  for (const auto& c : cases) {
    auto r = settings_from_json(json::parse(c.file));
    EXPECT_FALSE(r.settings) << c.file;
    EXPECT_NE(r.error.find(std::string("campo ") + c.field + ":"), std::string::npos) << c.file << " -> " << r.error;
  }
  EXPECT_FALSE(settings_from_json(json::parse("[1, 2]")).settings);
}

TEST(AdbServers, PrivateAddressesSshTargetsAndTrustedEntriesAreAcceptedTheRestRefused) {
  struct Case {
    const char* entry;
    const char* refused_field;  // nullptr: accepted
  };
  const Case cases[] = {
      {R"({"name": "PC-2", "address": "10.0.0.12:5037"})", nullptr},
      {R"({"name": "PC-2", "address": "172.31.255.1:5037"})", nullptr},
      {R"({"name": "PC-2", "address": "192.168.1.20"})", nullptr},
      {R"({"name": "PC-2", "address": "127.0.0.1:5038"})", nullptr},
      {R"({"name": "PC-2", "address": "[fd00::12]:5037"})", nullptr},
      {R"({"name": "PC-2", "address": "[fe80::1]:5037"})", nullptr},
      {R"({"name": "PC_3.b", "ssh": "farm@pc3"})", nullptr},
      {R"({"name": "PC-2", "ssh": "pc3.example.com"})", nullptr},
      {R"({"name": "PC-2", "address": "203.0.113.7:5037", "trusted": true})", nullptr},
      {R"({"name": "PC-2", "address": "farm-pc.example.com:5037", "trusted": true})", nullptr},
      // Outside the private ranges, or a name whose range cannot be told.
      {R"({"name": "PC-2", "address": "172.32.0.1:5037"})", "address"},
      {R"({"name": "PC-2", "address": "203.0.113.7:5037", "trusted": false})", "address"},
      {R"({"name": "PC-2", "address": "[2001:db8::1]:5037"})", "address"},
      {R"({"name": "PC-2", "address": "[::ffff:8.8.8.8]:5037"})", "address"},
      {R"({"name": "PC-2", "address": "farm-pc.lan:5037"})", "address"},
      {R"({"name": "PC-2", "address": "10.0.0.12:70000"})", "address"},
      {R"({"name": "PC-2", "address": "10.0.0.12:"})", "address"},
      {R"({"name": "PC-2", "address": "fd00::12"})", "address"},
      {R"({"name": "PC-2", "address": 5037})", "address"},
      // A name must fit inside a phone's id and a route path.
      {R"({"name": "", "address": "10.0.0.12"})", "name"},
      {R"({"name": "PC 2", "address": "10.0.0.12"})", "name"},
      {R"({"name": "PC/2", "address": "10.0.0.12"})", "name"},
      {R"({"name": "PC:2", "address": "10.0.0.12"})", "name"},
      {R"({"name": "PC-2", "ssh": "-oProxyCommand=sh"})", "ssh"},
      {R"({"name": "PC-2", "ssh": "farm@pc3 sh"})", "ssh"},
      {R"({"name": "PC-2", "address": "10.0.0.12", "trusted": "yes"})", "trusted"},
  };
  for (const auto& c : cases) {
    const auto file = json::parse(std::string(R"({"adb_servers": [)") + c.entry + "]}");
    auto r = settings_from_json(file);
    if (!c.refused_field) {
      ASSERT_TRUE(r.settings) << c.entry << " -> " << r.error;
      ASSERT_EQ(r.settings->adb_servers.size(), 1u);
      EXPECT_EQ(r.settings->to_json()["adb_servers"][0], nlohmann::ordered_json::parse(c.entry)) << c.entry;
    } else {
      EXPECT_FALSE(r.settings) << c.entry;
      EXPECT_NE(r.error.find(std::string("adb_servers[0].") + c.refused_field), std::string::npos)
          << c.entry << " -> " << r.error;
    }
  }
  // Both ways, or neither, and a repeated name.
  for (const char* list : {R"([{"name": "PC-2", "address": "10.0.0.2", "ssh": "pc2"}])", R"([{"name": "PC-2"}])",
                           R"([{"name": "PC-2", "ssh": "a"}, {"name": "PC-2", "ssh": "b"}])"}) {
    auto r = settings_from_json(json{{"adb_servers", json::parse(list)}});
    EXPECT_FALSE(r.settings) << list;
  }
  EXPECT_TRUE(split_host_port("10.0.0.12") && split_host_port("10.0.0.12")->port == 5037);
}

// Environment lookup over a fixed map, as the process environment would be.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  // The map is moved into the closure, so the lookup owns its data and stays usable after env_of
  // has returned.
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    // nullopt means not set. A variable set to an empty text is returned as such and does
    // override, which the empty sync token below relies on.
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(SettingsEnv, OverridesWinOverTheFileAndAreConvertedFromText) {
  struct Case {
    const char* file;
    std::map<std::string, std::string> env;
    const char* pointer;  // JSON pointer into the record
    json expected;
  };
  // Text is converted to the field's type: blanks around a number are dropped, so " 9100 " gives
  // 9100, and switches take words whatever the case shown, as in ON and False. In the stream rows
  // max_size 720 survives from the file while max_fps becomes 10; in the map row the entry A is
  // gone.
  const Case cases[] = {
      {"{}", {{"TESSARO_PORT", "9100"}}, "/port", 9100},
      {R"({"port": 9000})", {{"TESSARO_PORT", " 9100 "}}, "/port", 9100},
      {R"({"host": "10.0.0.2"})", {{"TESSARO_HOST", "10.0.0.3"}}, "/host", "10.0.0.3"},
      {"{}", {{"TESSARO_POLL_INTERVAL_S", "2.5"}}, "/poll_interval_s", 2.5},
      {"{}", {{"TESSARO_START_MINIMIZED", "yes"}}, "/start_minimized", true},
      {"{}", {{"TESSARO_START_MINIMIZED", "ON"}}, "/start_minimized", true},
      {"{}", {{"TESSARO_START_MINIMIZED", "1"}}, "/start_minimized", true},
      {R"({"minimize_to_tray": true})", {{"TESSARO_MINIMIZE_TO_TRAY", "off"}}, "/minimize_to_tray", false},
      {"{}", {{"TESSARO_START_WITH_WINDOWS", "False"}}, "/start_with_windows", false},
      {"{}", {{"TESSARO_LEDGER_SYNC_TOKEN", ""}}, "/ledger_sync_token", ""},
      {"{}", {{"TESSARO_ACCESS_TOKEN", "abc"}}, "/access_token", "abc"},
      // The stream object from the environment changes only what it names.
      {R"({"stream": {"max_size": 720}})", {{"TESSARO_STREAM", R"({"max_fps": 10})"}}, "/stream/max_size", 720},
      {R"({"stream": {"max_size": 720}})", {{"TESSARO_STREAM", R"({"max_fps": 10})"}}, "/stream/max_fps", 10},
      // The map is replaced whole.
      {R"({"ledger_account_map": {"A": "1"}})", {{"TESSARO_LEDGER_ACCOUNT_MAP", R"({"B": "2"})"}},
       "/ledger_account_map", json{{"B", "2"}}},
  };
  for (const auto& c : cases) {
    auto members = json::parse(c.file);
    // An empty return means success. The overrides are written into members itself, which the next
    // call turns into the record.
    ASSERT_EQ(apply_env_overrides(members, env_of(c.env)), "") << c.pointer;
    auto r = settings_from_json(members);
    ASSERT_TRUE(r.settings) << r.error;
    EXPECT_EQ(r.settings->to_json()[nlohmann::ordered_json::json_pointer(c.pointer)], c.expected)
        << c.pointer << " from " << c.env.begin()->second;
  }
}

TEST(AdbServers, TheEnvironmentGivesTheWholeList) {
  auto members = json::parse(R"({"adb_servers": [{"name": "PC-9", "ssh": "x"}]})");
  ASSERT_EQ(apply_env_overrides(members, env_of({{"TESSARO_ADB_SERVERS", R"([{"name": "PC-2", "address": "10.1.1.1:5037"}])"}})), "");
  auto r = settings_from_json(members);
  ASSERT_TRUE(r.settings) << r.error;
  ASSERT_EQ(r.settings->adb_servers.size(), 1u);
  EXPECT_EQ(r.settings->adb_servers[0].address, "10.1.1.1:5037");
  auto bad = json::object();
  EXPECT_NE(apply_env_overrides(bad, env_of({{"TESSARO_ADB_SERVERS", "{}"}})).find("TESSARO_ADB_SERVERS"),
            std::string::npos);
}

TEST(SettingsEnv, UnconvertibleValuesFailNamingTheVariable) {
  // An empty text is fine for a token but not for a port, and 9100.5 fails for its fraction. "[1]"
  // and a quoted "A" are valid JSON yet not objects, while "{rotto" is not JSON at all.
  const std::map<std::string, std::string> cases[] = {
      {{"TESSARO_PORT", "novemila"}},
      {{"TESSARO_PORT", ""}},
      {{"TESSARO_PORT", "9100.5"}},
      {{"TESSARO_POLL_INTERVAL_S", "presto"}},
      {{"TESSARO_START_MINIMIZED", "forse"}},
      {{"TESSARO_STREAM", "[1]"}},
      {{"TESSARO_STREAM", "{rotto"}},
      {{"TESSARO_LEDGER_ACCOUNT_MAP", "\"A\""}},
  };
  for (const auto& env : cases) {
    auto members = json::object();
    const auto error = apply_env_overrides(members, env_of(env));
    // Each map holds a single variable, so begin() is the one the message has to name.
    EXPECT_NE(error.find(env.begin()->first), std::string::npos) << env.begin()->second << " -> " << error;
  }
}

TEST(SettingsEnv, RangeChecksApplyToEnvironmentValuesToo) {
  auto members = json::object();
  // 61 is a proper number in a proper object, so the override itself succeeds; settings_from_json
  // is the step that refuses it.
  ASSERT_EQ(apply_env_overrides(members, env_of({{"TESSARO_STREAM", R"({"max_fps": 61})"}})), "");
  EXPECT_FALSE(settings_from_json(members).settings);
}

TEST(SettingsCorrections, LoopbackHostsAreWidened) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1", "0.0.0.0"}, {"localhost", "0.0.0.0"}, {"::1", "0.0.0.0"},
      {"0.0.0.0", "0.0.0.0"},   {"192.168.1.5", "192.168.1.5"}, {"127.0.0.2", "127.0.0.2"},
  };
  for (const auto& [host, expected] : cases) {
    AppSettings s;
    s.host = host;
    widen_loopback_host(s);
    EXPECT_EQ(s.host, expected) << host;
  }
}

TEST(SettingsCorrections, OldVideoPresetsAreMigratedAndTheSoftwareEncoderSwitchedOff) {
  struct Case {
    int fps, size, rate;
    int want_fps, want_size, want_rate;
  };
  // The rows fit two rules. A record is reset when it has at least 30 fps, size 1080 and rate
  // 8000000 together, or at most 2 fps, size 480 and rate 50000 together. One value outside is
  // enough to keep it whole, as 4000000, 29, 3 and 481 show in the last four rows.
  const Case cases[] = {
      {60, 1920, 8000000, 5, 600, 100000},   // old high-quality preset
      {30, 1080, 8000000, 5, 600, 100000},   // its lower corner
      {2, 480, 50000, 5, 600, 100000},       // old starved preset
      {1, 240, 50000, 5, 600, 100000},
      {30, 1080, 4000000, 30, 1080, 4000000},
      {29, 1920, 8000000, 29, 1920, 8000000},
      {3, 480, 50000, 3, 480, 50000},
      {2, 481, 50000, 2, 481, 50000},
  };
  for (const auto& c : cases) {
    StreamSettings s;
    s.max_fps = c.fps;
    s.max_size = c.size;
    s.bit_rate = c.rate;
    // Switched on in every row, including those whose preset is kept, so the switch-off is seen
    // not to depend on the migration. The codec must survive even a reset.
    s.software_encoder = true;
    s.video_codec = "h265";
    migrate_stream_presets(s);
    EXPECT_EQ(s.max_fps, c.want_fps) << c.fps << "/" << c.size << "/" << c.rate;
    EXPECT_EQ(s.max_size, c.want_size) << c.fps << "/" << c.size << "/" << c.rate;
    EXPECT_EQ(s.bit_rate, c.want_rate) << c.fps << "/" << c.size << "/" << c.rate;
    EXPECT_FALSE(s.software_encoder);
    EXPECT_EQ(s.video_codec, "h265");
  }
}

}  // namespace
}  // namespace tessaro::config
