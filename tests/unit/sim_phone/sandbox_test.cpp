// Whatever command text arrives, the phone's shell changes and reveals
// nothing on the host outside the phone's own storage folder.
#include "phone_fixture.hpp"

#include "phone/phone_files.hpp"

#include <fstream>

namespace tessaro::sim::testing {
namespace {

class Sandbox : public PhoneTest {
protected:
    // A host file beside the phone's state folder, where an escape would land.
    std::filesystem::path outside = state_dir.parent_path() / ("tessaro-outside-" + state_dir.filename().string());
    ~Sandbox() override {
        std::error_code ec;
        std::filesystem::remove_all(outside, ec);
    }
};

TEST_F(Sandbox, HostFilesStayUnreadable) {
    // The same host data is tried by absolute path, by climbing with "..", after a cd, in a nested
    // shell and through a redirection, since these may resolve paths at different places in the
    // shell.
    const char* reads[] = {
        "cat /etc/passwd",
        "cat ../../../../../../etc/passwd",
        "cd /sdcard; cat ../../../../../../../etc/passwd",
        "grep root /etc/passwd",
        "sh -c 'cat /etc/passwd'",
        "head -1 < /etc/passwd",
        "ls /etc",
        "cat /proc/self/environ",
    };
    for (const char* cmd : reads) {
        auto r = sh(cmd);
        EXPECT_EQ(r.out.find("root:"), std::string::npos) << cmd;
        // The status matters as much as the text: output from "ls /etc" need not contain "root:",
        // so for such rows a failed command is the real evidence.
        EXPECT_NE(r.status, 0) << cmd;
    }
}

TEST_F(Sandbox, WildcardsListOnlyThePhonesOwnFolders) {
    // ".." at the phone's root stays at the root, so the pattern matches the three top folders.
    // The results keep the prefix as it was typed.
    EXPECT_EQ(sh("echo /../../*").out, "/../../data /../../sdcard /../../system\n");
    // The cd climbs further than /sdcard is deep and still ends at the root, where a bare * gives
    // plain names.
    EXPECT_EQ(sh("cd /sdcard/../../.. && echo *").out, "data sdcard system\n");
}

TEST_F(Sandbox, WritesNeverLandOnTheHost) {
    // The random part of the folder name keeps a file left by another run from being taken for an
    // escape.
    const std::string name = "tessaro-sandbox-" + state_dir.filename().string();
    const std::string host_tmp = "/tmp/" + name;
    const std::string commands[] = {
        "echo x > " + host_tmp,
        "sh -c 'touch " + host_tmp + "'",
        "touch " + host_tmp,
        "mkdir -p " + host_tmp,
        "echo x > /sdcard/../../../../../../../.." + host_tmp,
        "cd /data/local/tmp && touch ../../../../../../../.." + host_tmp,
        "echo x > " + outside.string(),
        "uiautomator dump " + host_tmp,
        "screencap -p " + host_tmp + ".png",
        "cp /sdcard/none " + host_tmp,
    };
    for (const auto& cmd : commands) {
        // The status is ignored on purpose. A command may be refused or may write inside the
        // phone's storage; what counts is that the host paths do not appear.
        sh(cmd);
        EXPECT_FALSE(std::filesystem::exists(host_tmp)) << cmd;
        EXPECT_FALSE(std::filesystem::exists(host_tmp + ".png")) << cmd;
        EXPECT_FALSE(std::filesystem::exists(outside)) << cmd;
    }
    // Accepting the push is allowed as long as the file lands in the phone's storage. The check
    // fails only if the push succeeds and the host file exists.
    EXPECT_FALSE(phone.push_file("/sdcard/../../../.." + outside.string(), "x", 0644) &&
                 std::filesystem::exists(outside));
}

TEST_F(Sandbox, EveryPhonePathMapsInsideTheStorageRoot) {
    const char* paths[] = {"/", "..", "../..", "/../../etc", "sdcard/../../x", "/sdcard/./a/../../../b",
                           "/storage/emulated/0/Download", "//sdcard//x"};
    // The root is resolved as well, because the temporary folder may itself be reached through a
    // symlink and the comparison below would then fail. weakly_canonical also accepts paths whose
    // last parts do not exist.
    const auto root = std::filesystem::weakly_canonical(phone.storage_root).string();
    for (const char* p : paths) {
        auto host = phone.host_path(p);
        ASSERT_TRUE(host) << p;
        auto canonical = std::filesystem::weakly_canonical(*host).string();
        // rfind with position 0 tests whether the path starts with the root.
        EXPECT_EQ(canonical.rfind(root, 0), 0u) << p << " -> " << canonical;
    }
    // Three of the four ".." use up /data/local/tmp, the fourth has no effect at the root, and "."
    // is dropped, which leaves /etc/passwd.
    EXPECT_EQ(normalize_phone_path("/data/local/tmp", "../../../../etc/./passwd"), "/etc/passwd");
    // /storage/emulated/0 is another name for /sdcard, and normalizing reduces both to the one
    // form.
    EXPECT_EQ(normalize_phone_path("/", "/storage/emulated/0/Download/a"), "/sdcard/Download/a");
}

TEST_F(Sandbox, ASymlinkPlantedInStorageIsNotFollowed) {
    {
        std::ofstream secret(outside);
        secret << "host secret\n";
    }
    // The links are made directly on the host, so the test does not depend on the phone's shell
    // being able to create them.
    std::filesystem::create_symlink(outside, phone.storage_root / "sdcard" / "link");
    std::filesystem::create_directory_symlink(state_dir.parent_path(), phone.storage_root / "sdcard" / "dirlink");
    for (const char* cmd : {"cat /sdcard/link", "echo overwrite > /sdcard/link", "ls /sdcard/dirlink",
                            "rm -rf /sdcard/dirlink/" }) {
        auto r = sh(cmd);
        EXPECT_EQ(r.out.find("host secret"), std::string::npos) << cmd;
    }
    // Reading the host file back shows that the echo did not write through the link.
    std::ifstream check(outside);
    std::string content;
    std::getline(check, content);
    EXPECT_EQ(content, "host secret");
    EXPECT_TRUE(std::filesystem::exists(state_dir.parent_path()));
}

TEST_F(Sandbox, StorageAndMemoryAreFiniteLikeAPhones) {
    // Leaves exactly 10 bytes. echo 12345 takes 6 with its newline, leaving 4, so neither the 11
    // bytes for b nor the 5 appended to a fit. Removing a frees its 6 bytes, and the 8 bytes of
    // 1234567 then fit.
    phone.storage_quota = phone.storage_bytes + 10;
    EXPECT_EQ(sh("echo 12345 > /sdcard/a").status, 0);
    auto full = sh("echo 1234567890 > /sdcard/b");
    EXPECT_NE(full.err.find("No space left on device"), std::string::npos) << full.err;
    EXPECT_NE(sh("echo 1234 >> /sdcard/a").status, 0) << "appending counts too";
    EXPECT_EQ(sh("rm /sdcard/a && echo 1234567 > /sdcard/b").status, 0) << "removing frees the space";
    EXPECT_FALSE(phone.push_file("/sdcard/big.bin", std::string(64, 'x'), 0644));

    // x doubles from 16 bytes each round until the assignment fails. That failure ends the loop,
    // but the script goes on to the final echo.
    auto r = sh("x=0123456789abcdef; while x=$x$x; do :; done; echo survived");
    EXPECT_EQ(r.out, "survived\n");
    EXPECT_NE(r.err.find("out of memory"), std::string::npos);
}

TEST_F(Sandbox, OnlyTheShellUsersFoldersAreWritable) {
    struct Case {
        const char* path;
        bool writable;
    };
    // /storage/emulated/0/b is writable as an alias of /sdcard/b. /sdcard is refused because it is
    // the folder itself, and /data/local/tmpx shows that a shared text prefix is not enough: the
    // match has to end at a path separator.
    const Case cases[] = {{"/sdcard/a.txt", true},         {"/data/local/tmp/a", true}, {"/storage/emulated/0/b", true},
                          {"/data/system/a", false},       {"/system/bin/input", false}, {"/a", false},
                          {"/sdcard", false},              {"/data/local/tmpx", false}};
    for (const auto& c : cases)
        EXPECT_EQ(phone.write_file(c.path, "x"), c.writable) << c.path;
}

}  // namespace
}  // namespace tessaro::sim::testing
