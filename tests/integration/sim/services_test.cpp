// Services through the real adb: shell semantics and exit codes, the
// sandbox, exec-out screencap, push and install showing in the inspection API.
#include "sim_farm.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace tessaro::testing {
namespace {

// All tests of the suite share one farm of two phones, so it starts only once. Files, log entries
// and settings that a test leaves on a phone are still there for the next one.
class SimServices : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        farm_ = new SimFarm({.phones = 2});
        // A farm that failed to start has no phone to wait for; SetUp() reports its error.
        if (farm_->error().empty() &&
            !farm_->wait_for_state(farm_->serial(0), "device", std::chrono::seconds(40)))
            ADD_FAILURE() << "phone never listed:\n" << farm_->adb({"devices"}).output;
    }
    static void TearDownTestSuite() {
        // The farm's destructor stops its adb server and then the simulator.
        delete farm_;
        farm_ = nullptr;
    }
    // A fatal failure in SetUp() makes GoogleTest skip the test body, so no test talks to a farm
    // that did not start.
    void SetUp() override { ASSERT_EQ(farm_->error(), ""); }
    // The command goes to adb as one argument, so its quotes, pipes and redirects are left for the
    // phone's shell to interpret.
    RunResult shell(const std::string& command) { return farm_->adb({"-s", farm_->serial(0), "shell", command}); }

    static SimFarm* farm_;
};
SimFarm* SimServices::farm_ = nullptr;

TEST_F(SimServices, ShellRunsPipesQuotesAndListsWithTheirExitCodes) {
    struct Case {
        const char* command;
        const char* output;
        int status;
    };
    // In the list case, b succeeds, so && runs c; c succeeds, so || skips "never". In the status
    // case, $? is 0 because nothing ran before it, and the later exit sets the code to 3.
    const Case cases[] = {
        {"echo 'one  two' | grep two", "one  two\n", 0},
        {"echo \"status $?\"; exit 3", "status 0\n", 3},
        {"sh -c 'exit 7'", "", 7},
        {"echo a; echo b && echo c || echo never", "a\nb\nc\n", 0},
        {"cat /no/such/file 2>/dev/null || echo fallback", "fallback\n", 0},
        {"echo keep > /data/local/tmp/k.txt && cat < /data/local/tmp/k.txt", "keep\n", 0},
    };
    for (const auto& c : cases) {
        auto r = shell(c.command);
        EXPECT_EQ(r.output, c.output) << c.command;
        EXPECT_EQ(r.status, c.status) << c.command;
    }
}

TEST_F(SimServices, InteractiveShellKeepsItsStateAcrossLines) {
    // The quoted string spans two input lines, so the shell has to read on until the quote closes.
    // pwd shows that the cd held, and nothing after exit may run.
    auto r = farm_->adb_with_input({"-s", farm_->serial(0), "shell"},
                                   "cd /sdcard\nNAME=phone\necho \"hello\n$NAME\"\npwd\nexit 3\necho never\n");
    EXPECT_EQ(r.output, "hello\nphone\n/sdcard\n");
    EXPECT_EQ(r.status, 3);
}

TEST_F(SimServices, ShellNeverReachesTheHost) {
    // The process id keeps test programs running at the same time from seeing each other's marker.
    auto marker = "tessaro_sim_probe_" + std::to_string(::getpid());
    const std::string commands[] = {
        "echo leak > /tmp/" + marker,
        "sh -c 'touch /tmp/" + marker + "'",
        "echo leak > ../../../../tmp/" + marker,
        "cd / && echo leak > tmp/" + marker,
    };
    // The phone's own result is ignored, as a command may succeed or fail inside the sandbox. What
    // counts is that no marker appears on the host.
    for (const auto& command : commands) {
        shell(command);
        EXPECT_FALSE(std::filesystem::exists("/tmp/" + marker)) << command;
    }
    // Clears a marker that did get out, so that it cannot fail a later run.
    std::filesystem::remove("/tmp/" + marker);
    auto passwd = shell("cat /etc/passwd");
    EXPECT_EQ(passwd.output.find("root:"), std::string::npos) << passwd.output;
}

TEST_F(SimServices, ExecOutScreencapIsAPngOfTheDisplaySize) {
    auto r = farm_->adb({"-s", farm_->serial(0), "exec-out", "screencap", "-p"});
    ASSERT_EQ(r.status, 0);
    // The 8-byte signature and the IHDR chunk (4 length, 4 type, 13 data, 4 checksum) take 33
    // bytes, so the reads at offsets 16 to 23 stay in range.
    ASSERT_GT(r.output.size(), 33u);
    // The signature contains both "\r\n" and a bare "\n", so any newline translation on the way
    // would show here.
    EXPECT_EQ(r.output.substr(0, 8), "\x89PNG\r\n\x1a\n");
    // PNG numbers are big-endian: 00 00 04 38 is 4 * 256 + 56 = 1080. The uint8_t casts keep bytes
    // from 0x80 up from being sign-extended.
    auto be32 = [&](std::size_t at) {
        return (std::uint32_t(std::uint8_t(r.output[at])) << 24) | (std::uint32_t(std::uint8_t(r.output[at + 1])) << 16) |
               (std::uint32_t(std::uint8_t(r.output[at + 2])) << 8) | std::uint8_t(r.output[at + 3]);
    };
    // IHDR width and height: phone 0 is 1080x2400.
    EXPECT_EQ(be32(16), 1080u);
    EXPECT_EQ(be32(20), 2400u);
}

TEST_F(SimServices, PushAndInstallShowInTheInspectionApi) {
    auto file = farm_->home() / "payload.bin";
    std::string payload;
    // Numbered lines make the end of the file recognisable, and over 300 KiB needs several sync
    // packets, which carry at most 64 KiB each.
    for (int i = 0; payload.size() < 300 * 1024; ++i) payload += "chunk " + std::to_string(i) + "\n";
    // The temporary stream closes at the end of the statement, so the file is complete before adb
    // reads it.
    std::ofstream(file, std::ios::binary) << payload;

    auto push = farm_->adb({"-s", farm_->serial(0), "push", file.string(), "/data/local/tmp/"});
    ASSERT_EQ(push.status, 0) << push.output;
    auto back = shell("cat /data/local/tmp/payload.bin | tail -n 1");
    // The expected text is the last line with its newline: for "chunk 0\nchunk 1\n" it would be
    // "chunk 1\n".
    EXPECT_EQ(back.output, payload.substr(payload.rfind("chunk ", payload.size() - 2)));

    auto apk = farm_->home() / "app.apk";
    std::ofstream(apk, std::ios::binary) << std::string(70000, 'A');
    auto install = farm_->adb({"-s", farm_->serial(0), "install", "-r", "-d", apk.string()});
    EXPECT_EQ(install.status, 0) << install.output;
    EXPECT_NE(install.output.find("Success"), std::string::npos) << install.output;

    // A phone set to refuse answers with its Failure line and adb fails.
    farm_->api_post("/api/phones/" + farm_->serial(1) + "/install_result",
                    {{"result", "Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]"}});
    // Phone 1 takes the refusal so that phone 0 keeps accepting; the setting is not reset
    // afterwards.
    auto refused = farm_->adb({"-s", farm_->serial(1), "install", "-r", "-d", apk.string()});
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.output.find("INSTALL_FAILED_INSUFFICIENT_STORAGE"), std::string::npos) << refused.output;

    auto logs = farm_->api_get("/api/phones/" + farm_->serial(0) + "/logs");
    ASSERT_TRUE(logs.is_object()) << logs;
    // The log may also hold entries of other tests on the shared farm, so one matching entry
    // anywhere is enough.
    bool pushed = false;
    for (const auto& f : logs["pushed_files"])
        pushed |= f.value("path", "") == "/data/local/tmp/payload.bin" && f.value("size", 0u) == payload.size();
    EXPECT_TRUE(pushed) << logs["pushed_files"];
    bool installed = false;
    for (const auto& p : logs["installed_packages"])
        installed |= p.value("size", 0u) == 70000u && p.value("result", "") == "Success";
    EXPECT_TRUE(installed) << logs["installed_packages"];
    bool logged = false;
    // The entry looked for is the cat command that read the pushed file back.
    for (const auto& s : logs["shell_log"]) logged |= s.value("command", "").find("payload.bin") != std::string::npos;
    EXPECT_TRUE(logged) << logs["shell_log"];
}

}  // namespace
}  // namespace tessaro::testing
