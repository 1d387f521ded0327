// The stand-in for the scrcpy-server file lets a build without the real file
// stream the simulated farm, and must never reach a phone that may be real.
#include <gtest/gtest.h>

#include "streaming/device_stream_backend.hpp"
#include "temp_dir.hpp"

namespace tessaro::streaming {
namespace {

using test_support::TempDir;
using test_support::write_text;

TEST(ServerFile, TheBuildPlacesTheStandInBesideTheService) {
    const auto stand_in = std::filesystem::path(SERVICE_BUILD_DIR) / "tools" / "scrcpy-server";
    // Fatal, so a file the build did not place is reported as missing and not as a wrong mark.
    ASSERT_TRUE(std::filesystem::is_regular_file(stand_in)) << stand_in;
    EXPECT_TRUE(is_server_stand_in(stand_in));
}

TEST(ServerFile, OnlyTheMarkedFileIsTheStandIn) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string bytes;
        bool stand_in;
    };
    // The mark counts at the start of the file, with or without text after it. A file shorter than
    // the mark must compare as different without reading past its end. The jar's bytes are given
    // with an explicit length, and its first bytes are those of a zip archive.
    const std::vector<Case> cases{
        {"marked", std::string(SERVER_STAND_IN_MARK) + "\nfor the simulated phones\n", true},
        {"only the mark", std::string(SERVER_STAND_IN_MARK), true},
        {"a jar", std::string("PK\x03\x04", 4) + std::string(200, 'x'), false},
        {"shorter than the mark", "TESSARO", false},
        {"the old placeholder", "placeholder scrcpy-server: drop the real scrcpy-server 4.1 file into tools/\n", false},
    };
    for (const auto& c : cases) {
        const auto file = dir.path() / c.name;
        write_text(file, c.bytes);
        EXPECT_EQ(is_server_stand_in(file), c.stand_in) << c.name;
    }
    // A missing file answers false and does not throw.
    EXPECT_FALSE(is_server_stand_in(dir.path() / "missing"));
}

TEST(ServerFile, TheStandInReachesOnlyTheSimulatedPhones) {
    TempDir dir;
    const auto stand_in = dir.path() / "stand-in";
    const auto real = dir.path() / "real";
    write_text(stand_in, std::string(SERVER_STAND_IN_MARK) + "\n");
    write_text(real, std::string("PK\x03\x04", 4) + "classes.dex");
    struct Case {
        const char* serial;
        bool gets_stand_in;
    };
    const std::vector<Case> cases{
        {"emulator-5554", true},       // the simulated farm's phones
        {"R58M12ABCDE", false},        // USB
        {"192.168.1.20:5555", false},  // network
        {"127.0.0.1:5555", false},     // a farm phone reached by adb connect: may as well be real
        {"emulator", false},
    };
    for (const auto& c : cases) {
        // An empty optional means that no file may be sent to this phone.
        const auto given = server_file_for_phone(stand_in, c.serial);
        EXPECT_EQ(given.has_value(), c.gets_stand_in) << c.serial;
        EXPECT_EQ(server_file_for_phone(real, c.serial), std::optional(real)) << c.serial;
        // With no file to begin with there is none to give, whatever the serial.
        EXPECT_EQ(server_file_for_phone(std::nullopt, c.serial), std::nullopt) << c.serial;
    }
}

TEST(ServerFile, TheAdviceNamesTheFolderWhereTheRealFileGoes) {
    const auto folder = server_file_folder();
    EXPECT_EQ(folder.filename(), "tools");
    // The paths are built from server_file_folder(), so the texts shown to the user must name the
    // same folder that the function returns.
    EXPECT_NE(missing_server_advice().find((folder / "scrcpy-server").string()), std::string::npos);
    EXPECT_NE(missing_server_card_text().find(folder.string()), std::string::npos);
}

}  // namespace
}  // namespace tessaro::streaming
