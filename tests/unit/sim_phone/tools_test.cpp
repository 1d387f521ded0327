// The simulated Android tools: outputs shaped like the real ones where the
// service parses them, and state that stays consistent between tools.
#include "phone_fixture.hpp"

#include <boost/regex.hpp>

namespace tessaro::sim::testing {
namespace {

class Tools : public PhoneTest {};

// Searches anywhere in the text and ignores case, so a pattern that must cover the whole output
// needs \A and \z, and a difference in case alone goes unnoticed.
bool has(const std::string& text, const char* pattern) {
    return boost::regex_search(text, boost::regex(pattern, boost::regex::perl | boost::regex::icase));
}

TEST_F(Tools, OutputsCarryTheLinesTheServiceReads) {
    struct Case {
        const char* command;
        const char* pattern;  // searched in stdout
    };
    const Case cases[] = {
        {"dumpsys power | grep -m1 mWakefulness=", "\\A  mWakefulness=Awake\\n\\z"},
        {"dumpsys power", "mHoldingDisplaySuspendBlocker=true"},
        {"dumpsys power", "Display\\s+Power:\\s*state=ON\\b"},
        {"dumpsys display", "mScreenState\\s*=\\s*ON\\b"},
        {"dumpsys battery | grep level", "\\A  level: 87\\n\\z"},
        {"dumpsys battery", "temperature: 310"},
        {"dumpsys battery", "USB powered: true"},
        {"dumpsys window", "mShowingLockscreen=false"},
        {"dumpsys window | grep -E 'mCurrentFocus|mFocusedApp'", "mCurrentFocus=Window\\{\\w+ u0 com\\.sec\\.android\\.app\\.launcher/"},
        {"wm size", "\\APhysical size: 1080x2400\\n\\z"},
        {"wm density", "\\APhysical density: 420\\n\\z"},
        {"getprop ro.product.model", "\\ASM_G973F\\n\\z"},
        {"getprop ro.build.version.release", "\\A13\\n\\z"},
        {"getprop ro.build.version.sdk", "\\A33\\n\\z"},
        {"getprop persist.sys.locale", "\\Ait-IT\\n\\z"},
        {"getprop no.such.key", "\\A\\n\\z"},
        {"getprop", "\\[ro\\.product\\.manufacturer\\]: \\[samsung\\]"},
        {"df /data | tail -1", "\\A/dev/block/\\S+\\s+\\d+\\s+\\d+\\s+\\d+\\s+\\d+% /data\\n\\z"},
        {"cat /proc/meminfo | head -2", "\\AMemTotal:\\s+\\d+ kB\\nMemFree:\\s+\\d+ kB\\n\\z"},
        {"ip route | grep wlan", "dev wlan0 proto kernel scope link src 127\\.1\\.\\d+\\.\\d+"},
        // One device only: the service reads the first inet line as the Wi-Fi address.
        {"ip -f inet addr show wlan0", "\\A30: wlan0: [^\\n]*state UP[^\\n]*\\n[^\\n]*\\n    inet 127\\.1\\.\\d+\\.\\d+/16 [^\\n]*wlan0\\n\\z"},
        {"dumpsys wifi | grep 'mWifiInfo SSID'", "\\AmWifiInfo SSID: \"TessaroLab\""},
        {"dumpsys gfxinfo it.snai.sportbet | head -30", "Janky frames: \\d+ \\([\\d.]+%\\)"},
        {"dumpsys meminfo it.snai.sportbet | head -25", "\\*\\* MEMINFO in pid \\d+ \\[it\\.snai\\.sportbet\\] \\*\\*"},
        {"dumpsys gfxinfo com.not.installed", "No process found for: com.not.installed"},
        {"pm list packages -3", "\\Apackage:it\\.snai\\.sportbet\\n\\z"},
        {"settings get system screen_brightness", "\\A128\\n\\z"},
        {"settings get global no_such_key", "\\Anull\\n\\z"},
        {"monkey -p it.snai.sportbet -c android.intent.category.LAUNCHER 1", "Events injected: 1\\n"},
        {"am start -a android.settings.SETTINGS", "\\AStarting: Intent \\{ act=android\\.settings\\.SETTINGS \\}"},
        {"settings --user 0 get system screen_brightness", "\\A128\\n\\z"},
        {"ps -A | grep launcher", "u0_a120 +\\d+ .* S com\\.sec\\.android\\.app\\.launcher\\n"},
    };
    for (const auto& c : cases) {
        auto r = sh(c.command);
        EXPECT_TRUE(has(r.out, c.pattern)) << c.command << "\n--- stdout:\n" << r.out << "--- stderr:\n" << r.err;
        EXPECT_EQ(r.status, 0) << c.command;
    }
}

TEST_F(Tools, ChangesShowInTheToolsThatReadThem) {
    struct Step {
        const char* change;
        const char* check;
        const char* pattern;
    };
    const Step steps[] = {
        {"input keyevent KEYCODE_SLEEP", "dumpsys power | grep -m1 mWakefulness=", "mWakefulness=Asleep"},
        {"input keyevent 224", "dumpsys power", "mWakefulness=Awake"},
        {"input keyevent 223", "dumpsys display", "mScreenState=OFF"},
        {"input keyevent 26", "dumpsys power", "Display Power: state=ON"},
        {"input keyevent POWER", "dumpsys power", "mHoldingDisplaySuspendBlocker=false"},
        {"input keyevent WAKEUP", "dumpsys power", "mWakefulness=Awake"},
        {"wm size 720x1600", "wm size", "\\APhysical size: 1080x2400\\nOverride size: 720x1600\\n\\z"},
        {"wm size reset", "wm size", "\\APhysical size: 1080x2400\\n\\z"},
        {"wm density 320", "wm density", "Override density: 320"},
        {"settings put system screen_brightness 42", "settings get system screen_brightness", "\\A42\\n\\z"},
        {"settings put global window_animation_scale 0", "settings list global", "window_animation_scale=0\\n"},
        {"svc wifi disable", "dumpsys wifi", "Wi-Fi is disabled"},
        {"svc wifi disable", "ip route", "\\A(?![\\s\\S]*wlan0)"},
        {"svc wifi disable", "ip -f inet addr show wlan0", "\\A30: wlan0: [^\\n]*state DOWN[^\\n]*\\n[^\\n]*\\n\\z"},
        {"svc wifi enable", "ip route", "wlan0"},
        {"svc power stayon usb", "settings get global stay_on_while_plugged_in", "\\A2\\n\\z"},
        {"svc power stayon false", "dumpsys power", "mStayOn=false"},
        {"am start -n com.android.chrome/com.google.android.apps.chrome.Main", "dumpsys window",
         "mFocusedApp=ActivityRecord\\{\\w+ u0 com\\.android\\.chrome/"},
        {"am force-stop com.android.chrome", "dumpsys window", "mCurrentFocus=Window\\{\\w+ u0 com\\.sec\\.android\\.app\\.launcher"},
        {"pm grant it.snai.sportbet android.permission.CAMERA", "pm list packages -3", "it\\.snai\\.sportbet"},
        {"pm uninstall it.snai.sportbet", "pm list packages -3", "\\A\\z"},
        {"logcat -c", "logcat -d", "\\A--------- beginning of main\\n\\z"},
    };
    for (const auto& s : steps) {
        auto change = sh(s.change);
        EXPECT_EQ(change.status, 0) << s.change << "\n" << change.err;
        auto check = sh(s.check);
        EXPECT_TRUE(has(check.out, s.pattern)) << s.change << " then " << s.check << "\n" << check.out;
    }
}

TEST_F(Tools, FailuresAnswerLikeTheRealTools) {
    struct Case {
        const char* command;
        // Both streams are joined because tools differ in where they report errors, so a row does
        // not fix which stream carries the message.
        const char* pattern;  // in stdout + stderr
        int status;
    };
    // The statuses belong to the individual tools and are not interchangeable: grep uses 2 for a
    // file it cannot read, since 1 means no match, and a grant for an unknown package gives 255.
    // The last row sets no CLASSPATH, so the server class cannot be found.
    const Case cases[] = {
        {"pm uninstall com.not.installed", "Failure \\[DELETE_FAILED_INTERNAL_ERROR\\]", 1},
        {"pm clear com.not.installed", "\\AFailed\\n\\z", 1},
        {"pm grant com.not.installed android.permission.CAMERA", "Unknown package: com\\.not\\.installed", 255},
        {"monkey -p com.not.installed 10", "No activities found to run, monkey aborted", 1},
        {"monkey -p it.snai.sportbet lots", "Invalid argument \"lots\"", 1},
        {"input keyevent NOT_A_KEY", "Unknown keycode", 1},
        {"input tap 10", "Invalid arguments for command: tap", 1},
        {"settings get nonsense key", "Invalid namespace", 1},
        {"wm size huge", "bad size", 1},
        {"cat /etc/passwd", "cat: /etc/passwd: No such file or directory", 1},
        {"grep -q x /sdcard/absent.txt", "No such file or directory", 2},
        {"app_process / com.genymobile.scrcpy.Server 4.1", "ClassNotFoundException", 1},
    };
    for (const auto& c : cases) {
        auto r = sh(c.command);
        EXPECT_TRUE(has(r.out + r.err, c.pattern)) << c.command << "\n" << r.out << r.err;
        EXPECT_EQ(r.status, c.status) << c.command;
    }
}

TEST_F(Tools, MonkeyReportsACrashOnlyWhenOneIsInjected) {
    // The same text is run twice, so the injected flag is the only difference between the two
    // results.
    const char* run = "monkey -p it.snai.sportbet --throttle 100 --pct-syskeys 0 --ignore-crashes --ignore-timeouts -v 500";
    auto clean = sh(run);
    EXPECT_EQ(clean.out.find("// CRASH"), std::string::npos);
    // Without a crash the run gets through all the events that its last argument asks for.
    EXPECT_NE(clean.out.find("Events injected: 500"), std::string::npos);

    phone.faults.monkey_crashes = true;
    auto crashed = sh(run);
    // The crash is reported even though the command line has --ignore-crashes.
    EXPECT_NE(crashed.out.find("// CRASH: it.snai.sportbet"), std::string::npos);
    // The crash must also reach the log, so that monkey and logcat tell the same story. The
    // unquoted *:E works because the shell passes on a pattern that matches no file unchanged.
    EXPECT_TRUE(has(sh("logcat -d -t 200 *:E").out, " E AndroidRuntime: FATAL EXCEPTION: main"));
    EXPECT_FALSE(has(sh("logcat -d *:E").out, " I ActivityManager"));
}

TEST_F(Tools, UiautomatorDumpsTheBettingAppWithItsBalanceBesideTheEuroSign) {
    auto direct = sh("uiautomator dump /dev/stdout");
    ASSERT_EQ(direct.status, 0);
    // The dump to stdout is followed by a status line, so the XML has to be cut out by its tags.
    // rfind takes the last closing tag, and end points at its start.
    auto begin = direct.out.find("<hierarchy"), end = direct.out.rfind("</hierarchy>");
    ASSERT_NE(begin, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    EXPECT_LT(begin, end);
    // The amount is in Italian form, with a dot for thousands and a comma for decimals. The euro
    // sign is matched as its plain bytes, so output and pattern have to share one encoding. The
    // coordinates may be any numbers.
    EXPECT_TRUE(has(direct.out, "text=\"€ 1\\.234,56\"[^>]*bounds=\"\\[\\d+,\\d+\\]\\[\\d+,\\d+\\]\""));
    EXPECT_TRUE(has(direct.out, "package=\"it\\.snai\\.sportbet\""));
    // The player's number is the same as the one at the end of the serial in test_profile.
    EXPECT_TRUE(has(direct.out, "text=\"Ciao player_5554\""));
    // The spelling "hierchary" is that of the real Android tool and has to stay as it is.
    EXPECT_TRUE(has(direct.out, "UI hierchary dumped to: /dev/stdout"));

    auto to_file = sh("uiautomator dump /sdcard/tessaro_ui.xml");
    EXPECT_EQ(to_file.out, "UI hierchary dumped to: /sdcard/tessaro_ui.xml\n");
    auto cat = sh("cat /sdcard/tessaro_ui.xml");
    // The file holds the XML alone, up to and including the closing tag, without the status line
    // or a newline. This also needs two dumps of an unchanged screen to be identical, so nothing
    // in them may vary with time.
    EXPECT_EQ(cat.out, direct.out.substr(0, end + std::string("</hierarchy>").size()));

    // Putting the screen to sleep comes last, as the dumps above need it lit.
    sh("input keyevent 223");
    EXPECT_EQ(sh("uiautomator dump /dev/stdout").out.find("<hierarchy"), std::string::npos);
}

TEST_F(Tools, AFixtureFileReplacesTheBuiltInScreen) {
    // Placed in state_dir so that the fixture's destructor removes it with the rest.
    auto fixture = state_dir / "fixture.xml";
    {
        std::ofstream f(fixture);
        f << "<?xml version='1.0' ?><hierarchy rotation=\"0\"><node text=\"custom\" bounds=\"[0,0][1,1]\" /></hierarchy>";
    }
    // Set after the phone was built, so the path has to be looked up when a dump is made. The
    // stream is already closed by then and the file complete.
    phone.profile.ui_fixture = fixture;
    EXPECT_TRUE(has(sh("uiautomator dump /dev/stdout").out, "text=\"custom\""));
}

TEST_F(Tools, ScreencapWritesAPngToStdoutOrAFile) {
    // These eight bytes open a PNG file. None of them is zero, so the plain literal keeps the full
    // length.
    const std::string magic = "\x89PNG\r\n\x1a\n";
    auto r = sh("screencap -p");
    ASSERT_EQ(r.status, 0) << r.err;
    // Only the signature is compared; the picture that follows it is not examined.
    EXPECT_EQ(r.out.substr(0, magic.size()), magic);
    EXPECT_EQ(sh("screencap -p /sdcard/shot.png").status, 0);
    // A missing file becomes an empty string, so the comparison fails with a message instead of
    // throwing.
    EXPECT_EQ(phone.read_file("/sdcard/shot.png").value_or("").substr(0, magic.size()), magic);
}

TEST_F(Tools, TheScrcpyCommandLineReachesTheLauncherWithItsOptions) {
    std::vector<std::string> seen;
    // Takes the place of a real server start. It copies its arguments into seen, so an empty seen
    // later means that it was not called.
    phone.scrcpy_launcher = [&](Phone&, std::vector<std::string> args, ShellIo& io) -> awaitable<int> {
        seen = args;
        co_await io.out("[server] INFO: Device: [samsung] SM_G973F (Android 13)\n");
        co_return 0;
    };
    const std::string command =
        "CLASSPATH=/data/local/tmp/scrcpy-server.jar app_process / com.genymobile.scrcpy.Server 4.1 "
        "tunnel_forward=true audio=false control=true max_size=600 scid=1a2b3c4d";
    // The command is run three times with only the jar changing: absent, with the wrong content,
    // and with accepted content.
    auto missing = sh(command);
    EXPECT_NE(missing.err.find("ClassNotFoundException"), std::string::npos) << "the jar was never pushed";
    // The command has to stop at the class lookup, before the launcher gets control.
    EXPECT_TRUE(seen.empty());

    ASSERT_TRUE(phone.push_file("/data/local/tmp/scrcpy-server.jar", "not a jar", 0644));
    EXPECT_NE(sh(command).err.find("ClassNotFoundException"), std::string::npos) << "a file that is no jar";
    EXPECT_TRUE(seen.empty());

    // Path and mode are the same as in the push before, so it is the content, here starting with
    // the marker line, that decides whether the launcher runs.
    ASSERT_TRUE(phone.push_file("/data/local/tmp/scrcpy-server.jar", "TESSARO-SIM-SCRCPY-SERVER\nstand-in\n", 0644));
    auto started = sh(command);
    EXPECT_EQ(started.status, 0);
    EXPECT_NE(started.out.find("INFO: Device:"), std::string::npos);
    // The arguments begin after the class name: the version first, then the options in the order
    // typed. The CLASSPATH assignment, app_process, its folder and the class name are not passed
    // on.
    EXPECT_EQ(seen, (std::vector<std::string>{"4.1", "tunnel_forward=true", "audio=false", "control=true", "max_size=600",
                                               "scid=1a2b3c4d"}));
}

}  // namespace
}  // namespace tessaro::sim::testing
