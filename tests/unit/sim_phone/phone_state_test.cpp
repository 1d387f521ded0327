// Per-phone state that outlives the process (settings, packages, files),
// installs, injected command faults and the inspection JSON.
#include "phone_fixture.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>

namespace tessaro::sim::testing {
namespace {

class PhoneState : public PhoneTest {};

TEST_F(PhoneState, SettingsPackagesAndFilesSurviveARestartOfTheSimulator) {
    sh("settings put system screen_brightness 77");
    sh("settings put secure my_key 'two words'");
    sh("wm size 720x1600");
    sh("pm grant it.snai.sportbet android.permission.CAMERA");
    phone.install_package("com.example.pushed", 1234);
    sh("echo kept > /sdcard/note.txt");

    // The first phone is still alive here, so the second one can only see what was already written
    // to the folder. State saved only on destruction would fail this test.
    Phone again(test_profile(), state_dir);
    EXPECT_EQ(again.get_setting("system", "screen_brightness"), "77");
    // The stored text "77" must also be turned back into the screen's own number on loading, not
    // just be readable as a setting.
    EXPECT_EQ(again.screen.brightness, 77);
    // The shell removes the single quotes and passes the two words as one argument.
    EXPECT_EQ(again.get_setting("secure", "my_key"), "two words");
    EXPECT_EQ(again.display_size(), (std::pair{720, 1600}));
    ASSERT_TRUE(again.packages.count("com.example.pushed"));
    EXPECT_TRUE(again.packages.at("it.snai.sportbet").granted_permissions.count("android.permission.CAMERA"));
    EXPECT_EQ(run_on(again, "cat /sdcard/note.txt").out, "kept\n");
}

TEST_F(PhoneState, ACorruptSettingsFileFallsBackToDefaults) {
    {
        // The inner scope closes the stream, so the text is on disk before the next phone reads
        // it.
        std::ofstream f(state_dir / "settings.json");
        f << "{ not json";
    }
    Phone again(test_profile(), state_dir);
    // The unreadable file neither throws nor leaves the setting missing: brightness is back at its
    // default of 128.
    EXPECT_EQ(again.get_setting("system", "screen_brightness"), "128");
    again.put_setting("system", "screen_brightness", "5");
    // A third, temporary phone reads the folder, which shows that the put replaced the broken file
    // with one that loads.
    EXPECT_EQ(Phone(test_profile(), state_dir).get_setting("system", "screen_brightness"), "5");
}

TEST_F(PhoneState, InstallAnswersWithTheProfilesResult) {
    EXPECT_EQ(phone.install_package("com.example.ok", 10), "Success");
    // The result is looked up at each install, so changing the profile between two calls affects
    // the second one only.
    phone.profile.install_result = "Failure [INSTALL_FAILED_VERSION_DOWNGRADE]";
    EXPECT_EQ(phone.install_package("com.example.old", 10), "Failure [INSTALL_FAILED_VERSION_DOWNGRADE]");
    EXPECT_TRUE(phone.packages.count("com.example.ok"));
    EXPECT_FALSE(phone.packages.count("com.example.old")) << "a failed install adds nothing";
    // installed_packages records attempts, not successes: it holds two entries here although only
    // com.example.ok was added to packages.
    ASSERT_EQ(phone.installed_packages.size(), 2u);
    EXPECT_EQ(phone.installed_packages[1].result, "Failure [INSTALL_FAILED_VERSION_DOWNGRADE]");

    ASSERT_TRUE(phone.push_file("/data/local/tmp/com.example.file.apk", "PK\x03\x04", 0644));
    auto r = sh("pm install -r /data/local/tmp/com.example.file.apk");
    // An install through pm takes the same configured answer as install_package, prints it with a
    // newline and turns it into a non-zero status.
    EXPECT_EQ(r.out, "Failure [INSTALL_FAILED_VERSION_DOWNGRADE]\n");
    EXPECT_NE(r.status, 0);
}

TEST_F(PhoneState, PushCreatesFoldersAndIsRecorded) {
    // The explicit length 3 is needed because the data starts with a zero byte, and a string built
    // from the bare literal would be empty. The mode carries the regular-file type bits as well as
    // the permissions 0644.
    ASSERT_TRUE(phone.push_file("/sdcard/Download/deep/dir/file.bin", std::string("\0\1\2", 3), 0100644));
    EXPECT_EQ(phone.read_file("/sdcard/Download/deep/dir/file.bin"), std::string("\0\1\2", 3));
    ASSERT_EQ(phone.pushed_files.size(), 1u);
    EXPECT_EQ(phone.pushed_files[0].path, "/sdcard/Download/deep/dir/file.bin");
    EXPECT_EQ(phone.pushed_files[0].size, 3u);
    EXPECT_FALSE(phone.push_file("/system/bin/evil", "x", 0755));
    // A refused push leaves no record, so the count stays at 1.
    EXPECT_EQ(phone.pushed_files.size(), 1u);
}

TEST_F(PhoneState, InjectedErrorsAndHangsAffectOnlyTheChosenCommands) {
    // The key is matched against the start of the command: "dumpsys power" fails while "dumpsys
    // battery" below still works.
    phone.faults.command_errors["dumpsys power"] = "error: device offline";
    auto failed = sh("dumpsys power | grep -m1 mWakefulness=");
    // The injected text goes to stderr and so bypasses the pipe. grep also ends with 1 when it
    // finds nothing, so this line is what ties the failure to the injected error.
    EXPECT_EQ(failed.err, "error: device offline\n");
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(sh("dumpsys battery | grep level").status, 0);
    // The key "*" stands for any command, including echo, which has no entry of its own.
    phone.faults.command_errors["*"] = "error: device offline";
    EXPECT_EQ(sh("echo anything").err, "error: device offline\n");
    // Cleared before the hang is set up, since the "*" entry would otherwise also apply to
    // uiautomator.
    phone.faults.command_errors.clear();

    // A hanging command ends only when its session is cancelled.
    phone.faults.hanging_commands.insert("uiautomator");
    boost::asio::io_context io;
    boost::asio::cancellation_signal cancel;
    ShellIo shell_io;
    std::optional<int> status;
    boost::asio::co_spawn(io, run_shell(phone, "uiautomator dump /dev/stdout", shell_io),
                          boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, int s) { status = s; }));
    // poll() runs what is ready and returns, where run() would wait for a command that does not
    // finish. The pending command keeps the context from stopping, so the later run() needs no
    // restart().
    io.poll();
    EXPECT_FALSE(status) << "still hanging";
    ASSERT_FALSE(phone.shell_log.empty());
    EXPECT_EQ(phone.shell_log.back().exit_code, -1) << "a running command shows in the log";
    // Coroutines started with co_spawn react to terminal cancellation by default. The emit only
    // requests the end; run() then lets the coroutine unwind and call the completion handler.
    cancel.emit(boost::asio::cancellation_type::terminal);
    io.run();
    // Only the fact that the handler ran is checked. The status value and any exception passed to
    // it are left open.
    EXPECT_TRUE(status);
}

TEST_F(PhoneState, TheInspectionJsonShowsStateAndLogs) {
    sh("input keyevent 223");
    // The length 5 keeps the zero bytes in the string. Each byte becomes two hex digits, so these
    // five give the ten digits 0000000003 below.
    phone.record_control("INJECT_KEYCODE action=0 keycode=3", std::string("\x00\x00\x00\x00\x03", 5));
    auto summary = phone.to_json();
    EXPECT_EQ(summary["serial"], "emulator-5554");
    EXPECT_EQ(summary["model"], "SM_G973F");
    EXPECT_EQ(summary["wakefulness"], "Asleep");
    EXPECT_EQ(summary["display_size"], "1080x2400");
    auto logs = phone.logs_to_json();
    EXPECT_EQ(logs["shell_log"][0]["command"], "input keyevent 223");
    EXPECT_EQ(logs["shell_log"][0]["exit_code"], 0);
    EXPECT_EQ(logs["control_log"][0]["raw_hex"], "0000000003");
}

}  // namespace
}  // namespace tessaro::sim::testing
