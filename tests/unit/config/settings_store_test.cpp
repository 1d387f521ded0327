// Loading and saving "config.json" under a temporary HOME, with a fake adb
// as the only one on PATH.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include <sys/stat.h>

#include "config/adb_discovery.hpp"
#include "config/config_dir.hpp"
#include "config/settings_store.hpp"
#include "test_support.hpp"

namespace tessaro::config {
namespace {

using nlohmann::json;
using test::read_text;
using test::write_script;
using test::write_text;
namespace fs = std::filesystem;

// Every variable the loader reads, so that the developer's own settings do
// not leak into the tests.
const char* const SETTINGS_VARIABLES[] = {
    "TESSARO_HOST", "TESSARO_PORT", "TESSARO_ADB_PATH", "TESSARO_ADB_EXTRA_PORTS", "TESSARO_SCRCPY_SERVER_PATH",
    "TESSARO_UPDATE_URL", "TESSARO_POLL_INTERVAL_S", "TESSARO_MAX_CONCURRENT_INSTALLS", "TESSARO_GRID_COLUMNS",
    "TESSARO_START_WITH_WINDOWS", "TESSARO_START_MINIMIZED", "TESSARO_MINIMIZE_TO_TRAY", "TESSARO_LEDGER_SYNC_URL",
    "TESSARO_LEDGER_SYNC_TOKEN", "TESSARO_LEDGER_USER_ID", "TESSARO_LEDGER_ACCOUNT_MAP",
    "TESSARO_LEDGER_ACCOUNTS_CSV", "TESSARO_STREAM", "TESSARO_ACCESS_TOKEN"};

// Runs load_settings and save_settings against a real config.json and checks both the returned
// record and what is left on disk. SetUp removes the variables the loader reads and puts one
// working fake adb on PATH, so a load starts from the defaults, can find that adb and writes under
// the temporary HOME. A successful load also saves, so tests typically write a file, call load_ok
// and read the result back through saved. Tests of failures call load_settings directly to look at
// the error.
class SettingsStore : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("HOME", (tmp.path() / "home").string());
    // Removed, not set to an empty text, which would count as an override: an empty TESSARO_PORT,
    // for one, fails its conversion.
    for (const char* name : SETTINGS_VARIABLES) env.unset(name);
    path_adb = write_script(tmp.path() / "bin" / "adb", "exit 0");
    env.set("PATH", (tmp.path() / "bin").string());
  }

  fs::path config_file() const { return tmp.path() / "home" / ".tessaro" / "config.json"; }
  void write_config(const std::string& text) { write_text(config_file(), text); }
  // Plain json objects compare without regard to member order, so tests of order or layout read
  // the text instead.
  json saved() const { return json::parse(read_text(config_file())); }

  // ASSERT macros need a function returning void, so a failed load is recorded with its error and
  // default settings are handed back. That keeps callers from reading through an empty result; the
  // test fails but runs on.
  AppSettings load_ok() {
    auto r = load_settings();
    EXPECT_TRUE(r.settings) << r.error;
    return r.settings ? *r.settings : AppSettings{};
  }

  test::TempDir tmp;
  test::ScopedEnv env;
  fs::path path_adb;
};

TEST_F(SettingsStore, ConfigDirFollowsHome) {
  EXPECT_EQ(config_dir(), tmp.path() / "home" / ".tessaro");
  EXPECT_EQ(settings_file_path(), config_file());
}

TEST_F(SettingsStore, FirstRunWritesDefaultsWithTheFoundAdbAndANewToken) {
  const auto s = load_ok();
  EXPECT_EQ(s.adb_path, path_adb.string());
  EXPECT_EQ(s.port, 8470);
  // An empty text would also pass the character check below, so the length is settled first.
  ASSERT_EQ(s.access_token.size(), 32u);
  EXPECT_EQ(s.access_token.find_first_not_of("0123456789abcdef"), std::string::npos) << s.access_token;
  EXPECT_EQ(saved(), json::parse(s.to_json().dump()));
}

TEST_F(SettingsStore, PortOnlyFileIsCompletedAndRewrittenInFieldOrder) {
  write_config(R"({"port": 9000})");
  const auto s = load_ok();
  AppSettings expected;
  expected.port = 9000;
  expected.adb_path = path_adb.string();
  // The token is new on each first run, so the expected record borrows it. The rest must equal the
  // defaults plus port 9000 and the adb found on PATH.
  expected.access_token = s.access_token;
  EXPECT_EQ(s, expected);
  // The file is the record's JSON form, pretty-printed, byte for byte.
  const std::string text = read_text(config_file());
  EXPECT_NE(text.find("\n  \"port\": 9000,\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"poll_interval_s\": 5.0,"), std::string::npos) << text;
  // ordered_json compares members in sequence, so fields saved in another order would fail here
  // too.
  EXPECT_EQ(nlohmann::ordered_json::parse(text), s.to_json());
}

TEST_F(SettingsStore, LoadAppliesTheStartUpCorrectionsAndSavesThem) {
  struct Case {
    const char* file;
    const char* pointer;
    json expected;
  };
  // 60/1920/8000000 and 2/480/50000 match old presets, so the whole stream object returns to its
  // defaults. 30/1080/4000000 stays, because its bit rate is too low for the first preset and its
  // other values too high for the second.
  const Case cases[] = {
      {R"({"host": "localhost"})", "/host", "0.0.0.0"},
      {R"({"host": "::1"})", "/host", "0.0.0.0"},
      {R"({"host": "10.1.2.3"})", "/host", "10.1.2.3"},
      {R"({"stream": {"software_encoder": true}})", "/stream/software_encoder", false},
      {R"({"stream": {"max_fps": 60, "max_size": 1920, "bit_rate": 8000000}})", "/stream",
       json::parse(StreamSettings{}.to_json().dump())},
      {R"({"stream": {"max_fps": 2, "max_size": 480, "bit_rate": 50000}})", "/stream",
       json::parse(StreamSettings{}.to_json().dump())},
      {R"({"stream": {"max_fps": 30, "max_size": 1080, "bit_rate": 4000000}})", "/stream/bit_rate", 4000000},
  };
  for (const auto& c : cases) {
    write_config(c.file);
    const auto s = load_ok();
    const auto pointer = json::json_pointer(c.pointer);
    EXPECT_EQ(json::parse(s.to_json().dump())[pointer], c.expected) << c.file;
    // On a non-const value, operator[] with a pointer gives null for an absent member, so a field
    // missing from the file shows up as a mismatch and not as an exception.
    EXPECT_EQ(saved()[pointer], c.expected) << c.file;
  }
}

TEST_F(SettingsStore, InvalidFileFailsTheLoadAndIsLeftUntouched) {
  // An empty file is an error, unlike an absent one, which counts as a first run.
  const char* const files[] = {
      R"({"stream": {"max_fps": 0}})",
      R"({"stream": {"max_fps": 61}})",
      R"({"port": "novemila"})",
      R"({"port": 9000,)",
      R"([{"port": 9000}])",
      "",
  };
  for (const char* file : files) {
    write_config(file);
    auto r = load_settings();
    EXPECT_FALSE(r.settings) << file;
    EXPECT_FALSE(r.error.empty()) << file;
    // A failed load must not save, or a text with one wrong character would be replaced by
    // defaults and the user's other values lost.
    EXPECT_EQ(read_text(config_file()), file);
  }
}

TEST_F(SettingsStore, InvalidEnvironmentValueFailsTheLoad) {
  env.set("TESSARO_STREAM", R"({"max_fps": 61})");
  auto r = load_settings();
  EXPECT_FALSE(r.settings);
  // The message names the field and not the variable: the JSON converts well, and 61 fails only in
  // the range check that follows.
  EXPECT_NE(r.error.find("stream.max_fps"), std::string::npos) << r.error;
  EXPECT_FALSE(fs::exists(config_file()));
}

TEST_F(SettingsStore, UnusableAdbPathIsReplacedByTheLookupAndSaved) {
  const auto elsewhere = write_script(tmp.path() / "sdk" / "adb", "exit 1");
  const auto hanging = write_script(tmp.path() / "hang" / "adb", "exec sleep 30");
  const auto no_exec = write_script(tmp.path() / "noexec" / "adb", "exit 0", false);
  struct Case {
    std::string configured;
    std::string expected;
  };
  // The hanging script would exit 0 after 30 s and then count as working, so its row depends on
  // the loader giving up on the start test earlier.
  const std::vector<Case> cases = {
      {(tmp.path() / "nowhere" / "adb").string(), path_adb.string()},
      {no_exec.string(), path_adb.string()},
      {"adb-non-esiste", path_adb.string()},
      {elsewhere.string(), elsewhere.string()},  // a non-zero exit still counts as working
      {"adb", "adb"},                            // a working bare name stays as configured
      {hanging.string(), path_adb.string()},
  };
  for (const auto& c : cases) {
    write_config(json{{"adb_path", c.configured}}.dump());
    EXPECT_EQ(load_ok().adb_path, c.expected) << c.configured;
    EXPECT_EQ(saved()["adb_path"], c.expected) << c.configured;
  }
}

TEST_F(SettingsStore, EnvironmentValuesWinAndAreWrittenIntoTheFile) {
  write_config(R"({"grid_columns": 8})");
  env.set("TESSARO_PORT", "9100");
  env.set("TESSARO_GRID_COLUMNS", "3");
  const auto s = load_ok();
  EXPECT_EQ(s.port, 9100);
  EXPECT_EQ(s.grid_columns, 3);
  // Since the overrides are saved, 9100 and 3 stay in effect on a later load without the
  // variables.
  EXPECT_EQ(saved()["port"], 9100);
  EXPECT_EQ(saved()["grid_columns"], 3);
}

TEST_F(SettingsStore, AccessTokenIsMadeOnceAndAnEmptyOneStaysEmpty) {
  const auto first = load_ok().access_token;
  // The second load has to read the token the first one saved; without that save each start would
  // make a new one.
  EXPECT_EQ(load_ok().access_token, first);
  EXPECT_EQ(saved()["access_token"], first);

  auto with_empty = saved();
  // An absent token and an empty one are different: the first leads to a new token, the second is
  // kept as it is.
  with_empty["access_token"] = "";
  write_config(with_empty.dump());
  EXPECT_EQ(load_ok().access_token, "");
  EXPECT_EQ(saved()["access_token"], "");

  env.set("TESSARO_ACCESS_TOKEN", "dal-ambiente");
  EXPECT_EQ(load_ok().access_token, "dal-ambiente");

  // Two first runs make different tokens.
  env.unset("TESSARO_ACCESS_TOKEN");
  // Removing the variable is not enough, since a token saved in the file would be used again.
  fs::remove(config_file());
  const auto a = load_ok().access_token;
  fs::remove(config_file());
  EXPECT_NE(load_ok().access_token, a);
}

TEST_F(SettingsStore, SaveWritesAPrivateFileAtomically) {
  AppSettings s;
  s.ledger_sync_token = "segreto";
  // The file exists beforehand with mode 0644, so the save must end with the narrower mode and not
  // keep the one it finds.
  write_config("{}");
  ::chmod(config_file().c_str(), 0644);
  ASSERT_TRUE(save_settings(s));
  struct stat st {};
  ASSERT_EQ(::stat(config_file().c_str(), &st), 0);
  // The mask drops the file type bits. 0600 leaves reading and writing to the owner alone, which
  // matters because the tokens are stored as plain text.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(config_file().parent_path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"config.json"});
  EXPECT_EQ(saved()["ledger_sync_token"], "segreto");
}

TEST_F(SettingsStore, UnwritableConfigDirIsReportedByLoadAndSave) {
  // A plain file in the folder's place blocks both creating the folder and opening anything below
  // it, even for a root user, whom permission bits would not stop.
  write_text(tmp.path() / "home" / ".tessaro", "not a folder");
  auto loaded = load_settings();
  EXPECT_FALSE(loaded.settings);
  EXPECT_NE(loaded.error.find(".tessaro"), std::string::npos) << loaded.error;
  auto saved_result = save_settings(AppSettings{});
  EXPECT_FALSE(saved_result);
  EXPECT_FALSE(saved_result.error.empty());
}

}  // namespace
}  // namespace tessaro::config
