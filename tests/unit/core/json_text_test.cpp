// The shared text helpers: UTF-8 repair, pretty JSON, atomic file writes,
// trimming, lower-casing and local time formatting.
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/json_text.hpp"
#include "core/process.hpp"

namespace tessaro::core {
namespace {

namespace fs = std::filesystem;

// Feeds fixed inputs to the text, JSON, file and time helpers and compares the exact results. The
// UTF-8 table and the JSON test expect the same repair: a bad byte becomes U+FFFD and nothing
// throws. The file-writing tests share a fixture that gives each one an empty scratch folder, so
// counting its entries reveals a stray temporary file. The time test pins the zone to UTC before
// it formats anything.
TEST(ToUtf8Text, ReplacesEachInvalidSequence) {
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    // The number of marks depends on how far a sequence was valid. E2 82 is a good start cut short
    // and gives one mark. In ED A0 80 the A0 may not follow ED, so ED is bad alone and the two
    // bytes after it are stray continuations: three marks.
    const std::vector<Case> cases{
        {"ascii", "plain text\n", "plain text\n"},
        {"valid multi-byte", "caff\xC3\xA8 \xE2\x82\xAC \xF0\x9F\x98\x80", "caff\xC3\xA8 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"lone continuation byte", "a\x80z", "a" + R + "z"},
        {"invalid lead byte", "\xFF\xFE", R + R},
        {"truncated at the end", "ok\xE2\x82", "ok" + R},
        {"truncated before ascii", "\xF0\x9F\x98x", R + "x"},
        {"overlong form", "\xC0\x80", R + R},
        {"surrogate", "\xED\xA0\x80", R + R + R},
        {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
        {"nul kept", std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_utf8_text(c.in), c.out);
    }
}

TEST(JsonDumpPretty, IndentsByTwoKeepsUtf8AndOrderAndRepairsBadBytes) {
    nlohmann::ordered_json value;
    value["zeta"] = "caff\xC3\xA8";
    value["alpha"] = nlohmann::ordered_json::array({1, 2});
    // ordered_json keeps insertion order, so zeta stays ahead of alpha; sorted keys would swap
    // them.
    EXPECT_EQ(json_dump_pretty(value), "{\n  \"zeta\": \"caff\xC3\xA8\",\n  \"alpha\": [\n    1,\n    2\n  ]\n}");
    nlohmann::ordered_json bad = {{"name", "a\xFFz"}};
    std::string text;
    // The library's own dump() throws on invalid UTF-8 by default, so the helper has to ask for
    // replacement.
    EXPECT_NO_THROW(text = json_dump_pretty(bad));
    EXPECT_NE(text.find("a\xEF\xBF\xBDz"), std::string::npos);
}

class WriteFileAtomic : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("tessaro_atomic_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                            "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an aborted earlier run may have left, which would upset the entry counts.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
    // Counts direct children only, so a folder with content is one entry.
    std::size_t entries() const { return std::distance(fs::directory_iterator(dir), fs::directory_iterator()); }

    fs::path dir;
};

TEST_F(WriteFileAtomic, ReplacesTheWholeFileAndLeavesNoTemporaryFile) {
    const auto target = dir / "config.json";
    std::error_code ec;
    ASSERT_TRUE(write_file_atomic(target, "first version, rather long", ec)) << ec.message();
    // The explicit length keeps the NUL and what follows it: 6 + 1 + 5 = 12 bytes. Being shorter
    // than the first text, it would also expose an old tail left in place.
    ASSERT_TRUE(write_file_atomic(target, std::string("second\0bytes", 12), ec)) << ec.message();
    EXPECT_EQ(read(target), std::string("second\0bytes", 12));
    EXPECT_EQ(entries(), 1u);
}

TEST_F(WriteFileAtomic, AppliesTheModeBeforeTheFileGetsItsName) {
    const auto target = dir / "secret.json";
    std::error_code ec;
    ASSERT_TRUE(write_file_atomic(target, "{}", ec, fs::perms::owner_read | fs::perms::owner_write));
    // The mask covers the rwx bits of owner, group and others, so access for anyone else fails the
    // comparison.
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(WriteFileAtomic, FailsWithAnErrorAndKeepsTheOldFile) {
    std::error_code ec;
    EXPECT_FALSE(write_file_atomic(dir / "missing" / "x.json", "{}", ec));
    EXPECT_TRUE(ec);

    // Renaming over a folder fails after the temporary file was written.
    const auto folder = dir / "taken";
    fs::create_directories(folder / "inside");
    // Drops the error of the first failure, so the next check proves that this call set its own.
    ec.clear();
    EXPECT_FALSE(write_file_atomic(folder, "{}", ec));
    EXPECT_TRUE(ec);
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(entries(), 1u);  // no temporary file left behind
}

TEST(TextHelpers, TrimAndLower) {
    EXPECT_EQ(trim("  \t value with  spaces \r\n"), "value with  spaces");
    EXPECT_EQ(trim(" \n\t "), "");
    EXPECT_EQ(trim(""), "");
    // C3 88 is an upper-case È and stays as it is: only ASCII letters are lowered.
    EXPECT_EQ(to_lower("Device 'ABC123' Not Found \xC3\x88"), "device 'abc123' not found \xC3\x88");
}

TEST(OutsideJson, NestingBeyondTheBoundStopsTheParse) {
    auto nest = [](int levels, const std::string& open, const std::string& inner, const std::string& close) {
        std::string text;
        for (int i = 0; i < levels; ++i) text += open;
        text += inner;
        for (int i = 0; i < levels; ++i) text += close;
        return text;
    };
    struct Case {
        std::string name, text;
        OutsideJsonError error;
    };
    const std::vector<Case> cases = {
        {"arrays at the bound", nest(64, "[", "1", "]"), OutsideJsonError::none},
        {"arrays one beyond", nest(65, "[", "", "]"), OutsideJsonError::too_deep},
        {"objects at the bound", nest(64, "{\"a\":", "1", "}"), OutsideJsonError::none},
        {"objects and arrays beyond", nest(33, "{\"a\":[", "", "]}"), OutsideJsonError::too_deep},
        {"a million levels", nest(1000000, "[", "", "]"), OutsideJsonError::too_deep},
        {"a million unclosed", std::string(1000000, '['), OutsideJsonError::too_deep},
        {"brackets inside text", "[\"" + std::string(200, '[') + "\"]", OutsideJsonError::none},
        {"broken", "{\"a\": [", OutsideJsonError::invalid},
        {"empty", "", OutsideJsonError::invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OutsideJsonError error = OutsideJsonError::none;
        const auto value = parse_outside_json<nlohmann::json>(c.text, error);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(value.is_discarded(), c.error != OutsideJsonError::none);
        OutsideJsonError ordered_error = OutsideJsonError::none;
        (void)parse_outside_json<nlohmann::ordered_json>(c.text, ordered_error);
        EXPECT_EQ(ordered_error, c.error);
    }
}

TEST(TimeHelpers, LocalTimeFormatAndWallClock) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // One day plus 3661 seconds, which is 1 h 1 min 1 s into January 2nd.
    EXPECT_EQ(local_time_format(86400 + 3661, "%Y-%m-%d %H:%M:%S"), "1970-01-02 01:01:01");
    const double now = wall_clock_seconds();
    EXPECT_GT(now, 1.7e9);  // some time after 2023
    EXPECT_NEAR(now, static_cast<double>(std::time(nullptr)), 5.0);
}

}  // namespace
}  // namespace tessaro::core
