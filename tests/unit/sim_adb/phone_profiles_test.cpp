// The farm's phone profiles: serials per emulator port, the built-in spread
// of models, and fixture overrides by serial or by position.
#include "farm/phone_profiles.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <unistd.h>

namespace tessaro::sim {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty fixture folder of its own and a helper to fill it; the tests then pass
// the folder to apply_fixtures.
class FixtureFolder : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("sim_profiles_test_" + std::to_string(::getpid()));
        // Clears what an aborted run with the same process id may have left, since a stray file
        // would count as a fixture.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before apply_fixtures reads it. Writing a name again replaces the old content, which the
    // broken-fixture loop relies on.
    void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
    fs::path dir_;
};

TEST(PhoneProfiles, SerialsFollowTheEmulatorPortsAndModelsVary) {
    // The serial number is the port minus one and ports go up in twos, so the phone at index 9 has
    // port 5573 and serial emulator-5572.
    auto profiles = default_profiles(10, 5555);
    ASSERT_EQ(profiles.size(), 10u);
    EXPECT_EQ(profiles[0].serial, "emulator-5554");
    EXPECT_EQ(profiles[9].serial, "emulator-5572");
    std::set<std::string> models, sizes;
    for (const auto& p : profiles) {
        models.insert(p.model);
        sizes.insert(std::to_string(p.width) + "x" + std::to_string(p.height));
        EXPECT_FALSE(p.product.empty() || p.device.empty()) << p.model;
    }
    // Lower bounds, so adding models to the built-in list doesn't break the test.
    EXPECT_GE(models.size(), 5u);
    EXPECT_GE(sizes.size(), 4u);
    EXPECT_TRUE(models.contains("SM_G973F"));
    EXPECT_TRUE(sizes.contains("720x1600") && sizes.contains("1440x3200"));
}

TEST_F(FixtureFolder, OverridesBySerialOrPositionAndPicksUiDumps) {
    // The first entry has no serial and goes by its position, to phone 0. The second names
    // emulator-5558, which is 5554 + 2 * 2, so it changes phone 2 although it stands at position
    // 1. The third matches no phone and is passed over without an error.
    write("profiles.json", R"([
        {"model": "First_Override", "install_result": "Failure [INSTALL_FAILED_OLDER_SDK]"},
        {"serial": "emulator-5558", "pin": "2580", "width": 800, "height": 1280,
         "keyframe_interval": 2, "aud_before_idr": true, "sei_before_idr": true},
        {"serial": "emulator-9998", "model": "Not_In_This_Farm"}
    ])");
    // A dump named after a serial wins over default.xml, which serves the phones without one of
    // their own.
    write("emulator-5556.xml", "<hierarchy/>");
    write("default.xml", "<hierarchy rotation=\"0\"/>");
    auto profiles = default_profiles(3, 5555);
    // An empty string means success; any other text is the error.
    ASSERT_EQ(apply_fixtures(profiles, dir_), "");
    EXPECT_EQ(profiles[0].model, "First_Override");
    EXPECT_EQ(profiles[0].install_result, "Failure [INSTALL_FAILED_OLDER_SDK]");
    EXPECT_EQ(profiles[2].pin, "2580");
    EXPECT_EQ(profiles[2].width, 800);
    EXPECT_EQ(profiles[2].encoder.keyframe_interval_s, 2.0);
    EXPECT_TRUE(profiles[2].encoder.access_unit_delimiters && profiles[2].encoder.sei_before_idr);
    EXPECT_EQ(profiles[0].encoder.keyframe_interval_s, 10.0);  // the real server's period
    EXPECT_FALSE(profiles[0].encoder.access_unit_delimiters || profiles[0].encoder.sei_before_idr);
    EXPECT_EQ(profiles[1].model, "Redmi_Note_8");  // untouched
    EXPECT_EQ(profiles[1].ui_fixture, dir_ / "emulator-5556.xml");
    EXPECT_EQ(profiles[0].ui_fixture, dir_ / "default.xml");
}

// Each row breaks one rule and looks for the part of the message that helps to find the mistake;
// entries are counted from 0.
TEST_F(FixtureFolder, BrokenFixturesAreReportedNotGuessed) {
    struct Case {
        const char* name;
        const char* profiles_json;
        const char* error_part;
    };
    const Case cases[] = {
        {"not JSON", "{oops", "not a JSON array"},
        {"an object", R"({"model": "x"})", "not a JSON array"},
        {"entry not an object", R"([1])", "entry 0"},
        {"mistyped field", R"([{"width": "wide"}])", "entry 0"},
        {"impossible size", R"([{"height": 0}])", "positive"},
        {"keyframe interval out of range", R"([{"keyframe_interval": 0}])", "keyframe_interval"},
    };
    for (const auto& c : cases) {
        write("profiles.json", c.profiles_json);
        // New profiles for each row, so nothing a failed attempt may already have changed reaches
        // the next one.
        auto profiles = default_profiles(2, 5555);
        auto error = apply_fixtures(profiles, dir_);
        EXPECT_NE(error.find(c.error_part), std::string::npos) << c.name << ": " << error;
    }
    // A folder that doesn't exist is an error as well, not an empty set of overrides.
    auto profiles = default_profiles(1, 5555);
    EXPECT_NE(apply_fixtures(profiles, dir_ / "missing"), "");
}

}  // namespace
}  // namespace tessaro::sim
