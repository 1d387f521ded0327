// `dumpsys`: the power, battery, window, display, wifi, activity, gfxinfo and
// meminfo services, with the lines other programs read from them.
#include "phone/phone.hpp"
#include "phone/shell_tools.hpp"

#include <cstdio>

namespace tessaro::sim::shell {

namespace {

std::string b(bool v) { return v ? "true" : "false"; }

// The activity a package shows in front, as ActivityManager names it.
std::string activity_of(const std::string& package) {
    // The result starts with the package and a slash, and gfxinfo relies on that when it cuts the
    // prefix off again. A package not named here gets .MainActivity.
    if (package == "com.sec.android.app.launcher") return package + "/.activities.LauncherActivity";
    if (package == "com.android.settings") return package + "/.Settings";
    if (package == "com.android.chrome") return package + "/com.google.android.apps.chrome.Main";
    if (package == "com.android.systemui") return package + "/.recents.RecentsActivity";
    return package + "/.MainActivity";
}

std::string pid_of(const std::string& package) {
    // Turns the first six hex digits of the package's id into a number from 2000 to 29999: 00ffff
    // is 65535, leaves 9535 after the modulo and gives 11535. Nothing is stored, so activity,
    // gfxinfo and meminfo agree on a pid because they all call this. Two packages can get the same
    // one.
    return std::to_string(2000 + static_cast<int>(std::stoul(fmt_hex_id(package).substr(0, 6), nullptr, 16) % 28000));
}

std::string power(const Phone& p) {
    // Read once, so that wakefulness, the wake lock and user activity summaries, the suspend
    // blockers and the display state in this report cannot contradict each other.
    const bool awake = p.awake();
    std::string out = "POWER MANAGER (dumpsys power)\n\nPower Manager State:\n  Settings power_manager_constants:\n"
                      "    no_cached_wake_locks=true\n  mDirty=0x0\n";
    out += std::string("  mWakefulness=") + (awake ? "Awake" : "Asleep") + "\n";
    out += "  mWakefulnessChanging=false\n  mIsPowered=true\n  mPlugType=2\n";
    // The same field that `dumpsys battery set level` writes, so both reports follow a change.
    out += "  mBatteryLevel=" + std::to_string(p.profile.battery_level) + "\n";
    out += "  mBatteryLevelWhenDreamStarted=0\n  mDockState=0\n  mStayOn=" + b(p.stay_awake) + "\n";
    out += "  mProximityPositive=false\n  mBootCompleted=true\n  mSystemReady=true\n";
    out += "  mHalAutoSuspendModeEnabled=false\n  mHalInteractiveModeEnabled=" + b(awake) + "\n";
    out += "  mWakeLockSummary=0x" + std::string(awake ? "1" : "0") + "\n";
    out += "  mUserActivitySummary=0x" + std::string(awake ? "1" : "0") + "\n";
    out += "  mRequestWaitForNegativeProximity=false\n  mSandmanScheduled=false\n";
    out += "  mHoldingWakeLockSuspendBlocker=" + b(awake) + "\n";
    out += "  mHoldingDisplaySuspendBlocker=" + b(awake) + "\n";
    out += "  mScreenBrightnessSetting=" + std::to_string(p.screen.brightness) + "\n\n";
    // A setting that has no value shows the fallback given here: 0 for staying on while plugged in
    // and 30000 for the screen timeout.
    out += "Settings and Configuration:\n  mStayOnWhilePluggedInSetting=" + p.get_setting("global", "stay_on_while_plugged_in").value_or("0") + "\n";
    out += "  mScreenOffTimeoutSetting=" + p.get_setting("system", "screen_off_timeout").value_or("30000") + "\n\n";
    out += std::string("Display Power: state=") + (awake ? "ON" : "OFF") + "\n";
    return out;
}

std::string battery(const Phone& p) {
    // Only the level comes from the phone; the other values are fixed text that shows it charging
    // over USB.
    return "Current Battery Service state:\n  AC powered: false\n  USB powered: true\n  Wireless powered: false\n"
           "  Max charging current: 500000\n  Max charging voltage: 5000000\n  Charge counter: 2750000\n"
           "  status: 2\n  health: 2\n  present: true\n  level: " +
           std::to_string(p.profile.battery_level) +
           "\n  scale: 100\n  voltage: 4215\n  temperature: 310\n  technology: Li-ion\n";
}

std::string window(const Phone& p) {
    auto [w, h] = p.display_size();
    const bool locked = p.screen.locked;
    // While the phone is locked the shade has the focus, though mFocusedApp below still names the
    // app behind it. A reader that wants the visible window has to use mCurrentFocus.
    const std::string focus = locked ? "NotificationShade" : activity_of(p.foreground_package);
    std::string out = "WINDOW MANAGER LAST ANR (dumpsys window lastanr)\n  <no ANR has occurred since boot>\n\n";
    out += "WINDOW MANAGER POLICY STATE (dumpsys window policy)\n";
    out += "    mSafeMode=false mSystemReady=true mSystemBooted=true\n";
    out += "    mCameraLensCoverState=LENS_COVER_ABSENT\n";
    out += "    mWakeGestureEnabledSetting=true\n";
    out += "    mKeyguardDrawComplete=true mWindowManagerDrawComplete=true\n";
    // The dreaming flag needs both a locked and a sleeping phone, so a phone that is awake on its
    // lock screen shows true for the first field and false for this one.
    out += "    mShowingLockscreen=" + b(locked) + " mShowingDream=false mDreamingLockscreen=" + b(locked && !p.awake()) +
           " mTopIsFullscreen=" + b(!locked) + "\n";
    out += "    mScreenOnEarly=" + b(p.awake()) + " mScreenOnFully=" + b(p.awake()) + "\n";
    out += "    mKeyguardDelegate\n      showing=" + b(locked) + "\n      inputRestricted=" + b(locked) + "\n";
    out += "\nWINDOW MANAGER DISPLAY CONTENTS (dumpsys window displays)\n";
    out += "  Display: mDisplayId=0 rootTasks=3\n";
    // init gives the size and density from the profile, while cur and app give the size in use
    // now. rng spans from a square of the shorter side to a square of the longer: 1080 by 2400
    // gives "1080x1080-2400x2400", and the same when turned on its side.
    out += "    init=" + std::to_string(p.profile.width) + "x" + std::to_string(p.profile.height) + " " +
           std::to_string(p.profile.density) + "dpi cur=" + std::to_string(w) + "x" + std::to_string(h) +
           " app=" + std::to_string(w) + "x" + std::to_string(h) + " rng=" + std::to_string(std::min(w, h)) + "x" +
           std::to_string(std::min(w, h)) + "-" + std::to_string(std::max(w, h)) + "x" + std::to_string(std::max(w, h)) + "\n";
    // The rotation is kept in quarter turns, so 1 prints as ROTATION_90 and 3 as ROTATION_270.
    out += "    mCurrentRotation=ROTATION_" + std::to_string(p.screen.rotation * 90) + "\n";
    out += "\nWINDOW MANAGER WINDOWS (dumpsys window windows)\n";
    // The short hex id is derived from the name beside it, so it changes when the focus moves to
    // another window and needs no table of windows.
    out += "  mCurrentFocus=Window{" + fmt_hex_id(focus).substr(0, 7) + " u0 " + focus + "}\n";
    // The task number is 10 plus the length of the package name, so com.android.chrome with its 18
    // characters shows t28.
    out += "  mFocusedApp=ActivityRecord{" + fmt_hex_id(p.foreground_package).substr(0, 7) + " u0 " +
           activity_of(p.foreground_package) + " t" + std::to_string(10 + p.foreground_package.size()) + "}\n";
    return out;
}

std::string display(const Phone& p) {
    auto [w, h] = p.display_size();
    const bool awake = p.awake();
    std::string out = "DISPLAY MANAGER (dumpsys display)\n  mOnlyCore=false\n  mSafeMode=false\n";
    // The uniqueId here must stay the same as the one in the device entry below, as it ties the
    // viewport to that device.
    out += "  mPendingTraversal=false\n  mViewports=[DisplayViewport{type=INTERNAL, valid=true, isActive=true, displayId=0, "
           "uniqueId='local:4619827259835644672', orientation=" + std::to_string(p.screen.rotation) + "}]\n\n";
    // The device entry describes the panel as set in the profile. The logical display after it
    // uses the current size, rotation and density, so the two differ once any of these is
    // overridden or the phone is turned.
    out += "Display Devices: size=1\n  DisplayDeviceInfo{\"Built-in Screen\": uniqueId=\"local:4619827259835644672\", " +
           std::to_string(p.profile.width) + " x " + std::to_string(p.profile.height) + ", modeId 1, defaultModeId 1, "
           "density " + std::to_string(p.profile.density) + ", " + std::to_string(p.profile.density) + ".0 x " +
           std::to_string(p.profile.density) + ".0 dpi, state " + (awake ? "ON" : "OFF") + ", FLAG_DEFAULT_DISPLAY}\n\n";
    out += "Logical Displays: size=1\n  Display 0:\n    mDisplayId=0\n    mBaseDisplayInfo=DisplayInfo{\"Built-in Screen\", "
           "displayId 0, real " + std::to_string(w) + " x " + std::to_string(h) + ", rotation " +
           std::to_string(p.screen.rotation) + ", density " + std::to_string(p.display_density()) + "}\n\n";
    char brightness[32];
    // Brightness is scaled from 0-255 to 0-1 here: 102 prints as 0.400000. The power report prints
    // the same value unscaled.
    std::snprintf(brightness, sizeof brightness, "%.6f", p.screen.brightness / 255.0);
    out += "Display Power Controller Locked State:\n  mDisplayReadyLocked=true\n  mPendingRequestLocked=policy=" +
           std::string(awake ? "BRIGHT" : "OFF") + "\n\n";
    out += "Display Power Controller Thread State:\n  mPowerRequest=policy=" + std::string(awake ? "BRIGHT" : "OFF") + "\n";
    out += std::string("  mScreenState=") + (awake ? "ON" : "OFF") + "\n";
    out += "  mScreenBrightnessSetting=" + std::string(brightness) + "\n";
    out += std::string("  mGlobalDisplayState=") + (awake ? "ON" : "OFF") + "\n";
    return out;
}

std::string wifi(const Phone& p, const std::string& wlan_ip) {
    std::string out = p.wifi_enabled ? "Wi-Fi is enabled\n" : "Wi-Fi is disabled\n";
    out += "Verbose logging is off\nStay-awake conditions: " + p.get_setting("global", "stay_on_while_plugged_in").value_or("0") + "\n";
    out += "mWifiNetworkSuggestionsManager\n";
    if (p.wifi_enabled) {
        // The address is cut from an id derived from the serial, so it belongs to the phone and
        // not to a stored setting. Six pairs are taken below, which needs an id of at least 12
        // characters.
        std::string mac = fmt_hex_id(p.profile.serial + "mac");
            mac.replace(0, 2, "02");  // a locally administered unicast address
        out += "mWifiInfo SSID: \"TessaroLab\", BSSID: 6c:5a:b0:11:22:33, MAC: " + mac.substr(0, 2) + ":" + mac.substr(2, 2) + ":" +
               mac.substr(4, 2) + ":" + mac.substr(6, 2) + ":" + mac.substr(8, 2) + ":" + mac.substr(10, 2) +
               ", IP: /" + wlan_ip +
               ", Security type: 2, Supplicant state: COMPLETED, Wi-Fi standard: 5, RSSI: -52, Link speed: 433Mbps, "
               "Tx Link speed: 433Mbps, Max Supported Tx Link speed: 866Mbps, Rx Link speed: 390Mbps, Frequency: 5180MHz, "
               "Net ID: 0, Metered hint: false, score: 60\n";
    } else {
        // The disconnected line keeps the main fields with placeholder values, so a parser finds
        // the same keys in both states. wlan_ip is not used here.
        out += "mWifiInfo SSID: <unknown ssid>, BSSID: <none>, MAC: 02:00:00:00:00:00, IP: null, Security type: -1, "
               "Supplicant state: DISCONNECTED, Wi-Fi standard: 0, RSSI: -127, Link speed: -1Mbps, Frequency: -1MHz, "
               "Net ID: -1, Metered hint: false, score: 0\n";
    }
    return out;
}

std::string uptime_line(const Phone& p) {
    // Counts from the phone's boot mark on the monotonic clock, so changes to the host's wall
    // clock do not show. The division turns nanoseconds into milliseconds, and both fields print
    // the same number.
    long long up_ms = (monotonic_ns() - p.boot_monotonic_ns) / 1000000;
    return "Uptime: " + std::to_string(up_ms) + " Realtime: " + std::to_string(up_ms) + "\n";
}

std::optional<std::string> gfxinfo(const Phone& p, const std::string& package) {
    // An unknown package returns nullopt, which dumpsys turns into its "No process found" line.
    if (!p.packages.count(package)) return std::nullopt;
    // The seed comes from the package name alone, four hex digits or 0 to 65535, so repeated calls
    // for one package give the same counts and different packages mostly differ.
    unsigned seed = static_cast<unsigned>(std::stoul(fmt_hex_id(package).substr(0, 4), nullptr, 16));
    // Gives 1200 to 4199 frames, so the percentage below never divides by zero. A seed of 1010
    // gives 2210 frames and 88 + 10 = 98 janky ones, printed as 4.43%.
    unsigned frames = 1200 + seed % 3000, janky = frames / 25 + seed % 40;
    char pct[16];
    std::snprintf(pct, sizeof pct, "%.2f", 100.0 * janky / frames);
    std::string out = "Applications Graphics Acceleration Info:\n" + uptime_line(p);
    out += "\n** Graphics info for pid " + pid_of(package) + " [" + package + "] **\n\n";
    out += "Stats since: 1234567890ns\nTotal frames rendered: " + std::to_string(frames) + "\n";
    out += "Janky frames: " + std::to_string(janky) + " (" + pct + "%)\n";
    out += "Janky frames (legacy): " + std::to_string(janky + 3) + "\n";
    // From here to the histogram the numbers are fixed, the same for each package and not worked
    // out from the frame count above.
    out += "50th percentile: 6ms\n90th percentile: 11ms\n95th percentile: 17ms\n99th percentile: 42ms\n";
    out += "Number Missed Vsync: 12\nNumber High input latency: 3\nNumber Slow UI thread: 21\n"
           "Number Slow bitmap uploads: 2\nNumber Slow issue draw commands: 9\nNumber Frame deadline missed: 31\n";
    out += "HISTOGRAM: 5ms=420 6ms=380 7ms=190 8ms=90 9ms=40 10ms=22 11ms=14 12ms=9 13ms=6\n";
    // activity_of returns the package and the activity together; skipping the package's length
    // plus one for the slash leaves only the activity, such as ".Settings". The view line below
    // does the same.
    out += "\nProfile data in ms:\n\n\t" + package + "/" + activity_of(package).substr(package.size() + 1) + "/android.view.ViewRootImpl@1c2d3e4 (visibility=0)\n";
    out += "View hierarchy:\n\n  " + package + "/" + activity_of(package).substr(package.size() + 1) + "/android.view.ViewRootImpl@1c2d3e4\n";
    out += "  87 views, 92.41 kB of render nodes\n\nTotal ViewRootImpl: 1\nTotal attached Views: 87\n";
    return out;
}

std::optional<std::string> meminfo(const Phone& p, const std::string& package) {
    // No package asks for the whole device. This must come before the lookup, which would
    // otherwise report an empty name as not found. Apart from the uptime line the summary is fixed
    // text.
    if (package.empty()) {
        return "Applications Memory Usage (in Kilobytes):\n" + uptime_line(p) +
               "\nTotal PSS by process:\n    412,345K: system (pid 1534)\n    201,117K: com.android.systemui (pid 2001)\n\n"
               "Total RAM: 7,842,612K (status normal)\n Free RAM: 3,456,780K (  512,344K cached pss + 2,944,436K cached kernel)\n"
               " Used RAM: 4,102,332K (3,210,887K used pss +   891,445K kernel)\n Lost RAM:   283,500K\n";
    }
    if (!p.packages.count(package)) return std::nullopt;
    unsigned seed = static_cast<unsigned>(std::stoul(fmt_hex_id(package).substr(0, 4), nullptr, 16));
    // The multiplication comes before the modulo, so the total lies between 60000 and 199999 KB. A
    // seed of 50000 gives 150000, leaves 10000 and makes 70000.
    unsigned total = 60000 + seed * 3 % 140000;
    // Takes total Pss, private dirty and private clean, and derives the other columns: swap is 0,
    // Rss is a + c, heap size twice a, allocated a and free a quarter of it. With a total of
    // 70000, the native heap row has 14000 for Pss and Rss, 28000 for size and 3500 free.
    auto row = [](const char* name, unsigned a, unsigned b, unsigned c) {
        char buf[160];
        // The widths match the header lines below; change them together or the columns no longer
        // line up.
        std::snprintf(buf, sizeof buf, "%17s %8u %8u %8u %8u %8u %8u %8u %8u\n", name, a, b, c, 0u, a + c, a * 2, a, a / 4);
        return std::string(buf);
    };
    std::string out = "Applications Memory Usage (in Kilobytes):\n" + uptime_line(p);
    out += "\n** MEMINFO in pid " + pid_of(package) + " [" + package + "] **\n";
    out += "                   Pss  Private  Private  SwapPss      Rss     Heap     Heap     Heap\n";
    out += "                 Total    Dirty    Clean    Dirty    Total     Size    Alloc     Free\n";
    out += "                ------   ------   ------   ------   ------   ------   ------   ------\n";
    // The rows are fixed shares of total in whole-number division, with a few constants for small
    // areas. The TOTAL row is passed in directly and is not the sum of the rows above it.
    out += row("Native Heap", total / 5, total / 5, 0);
    out += row("Dalvik Heap", total / 6, total / 6, 0);
    out += row("Dalvik Other", total / 20, total / 20, 0);
    out += row("Stack", 1200, 1200, 0);
    out += row("Ashmem", 12, 4, 0);
    out += row("Other dev", 40, 0, 36);
    out += row(".so mmap", total / 10, total / 40, total / 30);
    out += row(".apk mmap", total / 12, 0, total / 14);
    out += row(".dex mmap", total / 15, total / 60, total / 20);
    out += row("Other mmap", 900, 16, 600);
    out += row("GL mtrack", total / 9, total / 9, 0);
    out += row("Unknown", 3000, 2900, 0);
    out += row("TOTAL", total, total * 2 / 3, total / 5);
    out += "\n App Summary\n                       Pss(KB)                        Rss(KB)\n"
           "                        ------                         ------\n";
    out += "           Java Heap:    " + std::to_string(total / 6) + "                          " + std::to_string(total / 3) + "\n";
    out += "         Native Heap:    " + std::to_string(total / 5) + "                          " + std::to_string(total / 4) + "\n";
    // Repeats the Pss of the TOTAL row, so a reader gets the same figure from the table and from
    // this summary.
    out += "           TOTAL PSS:    " + std::to_string(total) + "            TOTAL RSS:   " + std::to_string(total * 3 / 2) + "\n";
    return out;
}

std::string activity(const Phone& p) {
    const std::string act = activity_of(p.foreground_package);
    std::string out = "ACTIVITY MANAGER ACTIVITIES (dumpsys activity activities)\nDisplay #0 (activities from top to bottom):\n";
    // The same record is printed under two keys. A plain text search for the shorter key also
    // matches this first line, so a reader may see it twice.
    out += "  mResumedActivity: ActivityRecord{" + fmt_hex_id(act).substr(0, 7) + " u0 " + act + " t21}\n";
    out += "  ResumedActivity: ActivityRecord{" + fmt_hex_id(act).substr(0, 7) + " u0 " + act + " t21}\n";
    out += "\nRunning processes:\n";
    // The user number is 100 plus the length of the package name: com.android.chrome shows u0a118,
    // and packages with names of equal length share a number.
    for (const auto& pkg : p.running_packages) out += "  ProcessRecord{" + fmt_hex_id(pkg).substr(0, 7) + " " + pid_of(pkg) + ":" + pkg + "/u0a" + std::to_string(100 + pkg.size()) + "}\n";
    return out;
}

awaitable<int> dumpsys(ToolCall& c) {
    Phone& p = c.phone;
    // Without a service name only the list is printed, and not the reports of all services.
    if (c.args.size() < 2 || c.args[1] == "-l") {
        co_await c.print("Currently running services:\n  activity\n  battery\n  display\n  gfxinfo\n  meminfo\n  package\n"
                         "  power\n  window\n  wifi\n");
        co_return 0;
    }
    const std::string& service = c.args[1];
    const std::string arg = c.args.size() > 2 ? c.args[2] : std::string();
    std::optional<std::string> out;
    // Each branch either fills out or returns by itself. Words after power, window, display, wifi
    // and activity are not looked at, so `dumpsys window displays` prints the whole window report.
    if (service == "power") out = power(p);
    else if (service == "battery") {
        if (arg == "set" && c.args.size() > 4 && c.args[3] == "level") {
            // The level is held within 0 to 100, so 150 is stored as 100. It goes straight into
            // the profile and shows in the next battery and power reports.
            p.profile.battery_level = std::clamp(std::stoi(c.args[4]), 0, 100);
            co_return 0;
        }
        if (arg == "reset") co_return 0;
        out = battery(p);
    } else if (service == "window") out = window(p);
    else if (service == "display") out = display(p);
    else if (service == "wifi") out = wifi(p, p.wlan_address());
    else if (service == "activity") out = activity(p);
    else if (service == "gfxinfo" || service == "meminfo") {
        // The last word that does not start with a dash is taken as the package, so options may
        // stand before or after it.
        std::string package;
        for (std::size_t i = 2; i < c.args.size(); ++i)
            if (c.args[i][0] != '-') package = c.args[i];
        out = service == "gfxinfo" ? gfxinfo(p, package) : meminfo(p, package);
        if (!out) {
            co_await c.print("No process found for: " + package + "\n");
            // Reports failure only in the text: the status is 0 here and for an unknown service,
            // so a caller has to read the output to notice.
            co_return 0;
        }
    } else {
        co_await c.eprint("Can't find service: " + service + "\n");
        co_return 0;
    }
    // out always holds a report at this point, because an unknown service and a missing package
    // have returned above.
    co_await c.print(*out);
    co_return 0;
}

}  // namespace

void add_dumpsys_tools(ToolTable& t) { t["dumpsys"] = dumpsys; }

}  // namespace tessaro::sim::shell
