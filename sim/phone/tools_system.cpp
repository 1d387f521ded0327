// System tools: getprop, settings, svc, wm, ip, logcat, reboot.
#include "phone/phone.hpp"
#include "phone/shell_tools.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace tessaro::sim::shell {

namespace {

// Answers shell commands about the simulated phone's properties, settings, display, network, log
// and processes. add_system_tools enters each handler in the tool table under its command name; a
// handler then reads its arguments and the Phone from the ToolCall, prints its text and returns
// the exit code. settings, svc and wm share one store: they make their changes through put_setting
// and delete_setting, and wm reads the resulting display overrides from the phone's screen state.
// ps and pidof work from the same process list, so their pids agree.
std::map<std::string, std::string> properties(const Phone& p) {
    const auto& pr = p.profile;
    // Both values are used in several properties below, and sharing them keeps the display id, the
    // incremental version and the fingerprint consistent with each other.
    std::string build_id = "TP1A.220624.014";
    std::string incremental = "G973FXXSGHWC2";
    // The map is built anew on each call, so it follows the current profile. Its key order is also
    // the order in which getprop lists the properties.
    return {
        {"ro.product.model", pr.model},
        {"ro.product.manufacturer", pr.manufacturer},
        {"ro.product.brand", pr.manufacturer},
        {"ro.product.name", pr.product},
        {"ro.product.device", pr.device},
        {"ro.product.board", pr.device},
        {"ro.product.cpu.abi", "arm64-v8a"},
        {"ro.product.cpu.abilist", "arm64-v8a,armeabi-v7a,armeabi"},
        {"ro.build.version.release", pr.android_release},
        {"ro.build.version.sdk", std::to_string(pr.sdk)},
        {"ro.build.version.security_patch", "2023-03-01"},
        {"ro.build.id", build_id},
        {"ro.build.display.id", build_id + "." + incremental},
        {"ro.build.version.incremental", incremental},
        {"ro.build.type", "user"},
        {"ro.build.tags", "release-keys"},
        {"ro.build.fingerprint", pr.manufacturer + "/" + pr.product + "/" + pr.device + ":" + pr.android_release + "/" +
                                     build_id + "/" + incremental + ":user/release-keys"},
        {"ro.serialno", fmt_hex_id(pr.serial).substr(0, 11)},
        {"ro.sf.lcd_density", std::to_string(pr.density)},
        {"ro.hardware", "qcom"},
        {"ro.boot.hardware", "qcom"},
        {"ro.debuggable", "0"},
        {"ro.secure", "1"},
        {"persist.sys.locale", "it-IT"},
        {"persist.sys.timezone", "Europe/Rome"},
        {"persist.sys.usb.config", "mtp,adb"},
        {"sys.boot_completed", "1"},
        {"dev.bootcomplete", "1"},
        {"init.svc.adbd", "running"},
        {"gsm.operator.alpha", "TIM"},
        {"net.hostname", pr.device},
    };
}

awaitable<int> getprop(ToolCall& c) {
    auto props = properties(c.phone);
    if (c.args.size() < 2) {
        std::string out;
        for (const auto& [k, v] : props) out += "[" + k + "]: [" + v + "]\n";
        co_await c.print(out);
        co_return 0;
    }
    auto it = props.find(c.args[1]);
    // An unknown property prints the second argument as its default, or an empty line without one,
    // and the exit code is 0 either way: "getprop no.such x" prints x.
    const std::string text_out = (it != props.end() ? it->second : c.args.size() > 2 ? c.args[2] : std::string()) + "\n";
    co_await c.print(text_out);
    co_return 0;
}

// Refuses each request and changes nothing. Missing arguments show up as empty quotes in the
// message.
awaitable<int> setprop(ToolCall& c) {
    const std::string text_out = "Failed to set property '" + (c.args.size() > 1 ? c.args[1] : std::string()) +
                      "' to '" + (c.args.size() > 2 ? c.args[2] : std::string()) +
                      "'.\nSee dmesg for error reason.\n";
    co_await c.eprint(text_out);
    co_return 1;
}

constexpr const char* SETTINGS_USAGE =
    "Settings provider (settings) commands:\n  help\n      Print this help text.\n"
    "  get [--user <USER_ID> | current] NAMESPACE KEY\n      Retrieve the current value of KEY.\n"
    "  put [--user <USER_ID> | current] NAMESPACE KEY VALUE [TAG] [default]\n      Change the contents of KEY to VALUE.\n"
    "  delete [--user <USER_ID> | current] NAMESPACE KEY\n      Delete the entry for KEY.\n"
    "  list [--user <USER_ID> | current] NAMESPACE\n      Print all defined keys.\n"
    "      NAMESPACE is one of {system, secure, global}, case-insensitive\n";

awaitable<int> settings(ToolCall& c) {
    std::vector<std::string> a;
    // Taking --user out first gives the other words fixed places: verb in a[0], namespace in a[1],
    // key in a[2], value in a[3].
    for (std::size_t i = 1; i < c.args.size(); ++i) {
        if (c.args[i] == "--user" && i + 1 < c.args.size()) ++i;  // one user here: every --user is the same
        else a.push_back(c.args[i]);
    }
    // This lambda is a coroutine that reads a by reference, so it has to be awaited while a is
    // still alive; each use awaits it at once.
    auto bad = [&]() -> awaitable<int> {
        const std::string text_out = std::string("Invalid command: ") + (a.empty() ? "" : a[0]) + "\n" + SETTINGS_USAGE;
        co_await c.eprint(text_out);
        co_return 1;
    };
    if (a.empty()) co_return co_await bad();
    const std::string verb = a[0];
    if (a.size() < 2) co_return co_await bad();
    std::string ns = a[1];
    // tolower is undefined for negative values, which a plain char can hold, hence the cast to
    // unsigned char. The error below quotes the namespace as it was typed.
    for (auto& ch : ns) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (ns != "system" && ns != "secure" && ns != "global") {
        co_await c.eprint("Invalid namespace '" + a[1] + "'\n" + SETTINGS_USAGE);
        co_return 1;
    }
    if (verb == "get" && a.size() == 3) {
        // A key that isn't set prints "null" and still exits with 0, so callers can't tell it from
        // the exit code.
        co_await c.print(c.phone.get_setting(ns, a[2]).value_or("null") + "\n");
        co_return 0;
    }
    // Words after the value are accepted and ignored, which allows for the optional TAG and
    // default. An unquoted value of two words is therefore stored as its first word only.
    if (verb == "put" && a.size() >= 4) {
        c.phone.put_setting(ns, a[2], a[3]);
        co_return 0;
    }
    if (verb == "delete" && a.size() == 3) {
        // Deleting a key that doesn't exist is no error: it reports 0 rows and exits with 0.
        bool deleted = c.phone.delete_setting(ns, a[2]);
        const std::string text_out = std::string("Deleted ") + (deleted ? "1" : "0") + " rows\n";
        co_await c.print(text_out);
        co_return 0;
    }
    if (verb == "list" && a.size() == 2) {
        std::string out;
        // A null pointer means there is nothing to list, and the output is then empty.
        if (const auto* entries = c.phone.settings_namespace(ns))
            for (const auto& [k, v] : *entries) out += k + "=" + v + "\n";
        co_await c.print(out);
        co_return 0;
    }
    co_return co_await bad();
}

constexpr const char* SVC_USAGE =
    "Available commands:\n    help     Show information about the subcommands\n"
    "    power    Control the power manager\n    data     Control mobile data connectivity\n"
    "    wifi     Control the Wi-Fi manager\n    usb      Control Usb state\n";

awaitable<int> svc(ToolCall& c) {
    const auto& a = c.args;
    if (a.size() == 3 && (a[1] == "wifi" || a[1] == "data") && (a[2] == "enable" || a[2] == "disable")) {
        // The switch is only a global setting, so "svc wifi disable" stores the same value as
        // "settings put global wifi_on 0".
        c.phone.put_setting("global", a[1] == "wifi" ? "wifi_on" : "mobile_data", a[2] == "enable" ? "1" : "0");
        co_return 0;
    }
    if (a.size() == 4 && a[1] == "power" && a[2] == "stayon") {
        // The values are bits for the power sources: ac 1, usb 2 and wireless 4, so "true" is 1 +
        // 2 + 4 = 7.
        const std::map<std::string, std::string> modes = {{"true", "7"}, {"false", "0"}, {"usb", "2"}, {"ac", "1"}, {"wireless", "4"}};
        auto mode = modes.find(a[3]);
        // An unknown mode falls through to the usage text and exit code 1.
        if (mode != modes.end()) {
            c.phone.put_setting("global", "stay_on_while_plugged_in", mode->second);
            co_return 0;
        }
    }
    co_await c.print(SVC_USAGE);
    co_return 1;
}

awaitable<int> wm(ToolCall& c) {
    const auto& a = c.args;
    Phone& p = c.phone;
    if (a.size() >= 2 && a[1] == "size") {
        if (a.size() == 2) {
            std::string out = "Physical size: " + std::to_string(p.profile.width) + "x" + std::to_string(p.profile.height) + "\n";
            // The physical size is printed even when an override is set. The override is read from
            // the screen state, while the branches below change it only by way of the setting.
            if (p.screen.size_override)
                out += "Override size: " + std::to_string(p.screen.size_override->first) + "x" +
                       std::to_string(p.screen.size_override->second) + "\n";
            co_await c.print(out);
            co_return 0;
        }
        if (a[2] == "reset") {
            p.delete_setting("global", "display_size_forced");
            co_return 0;
        }
        int w = 0, h = 0;
        char tail = 0;
        // The extra %c catches trailing text: "1080x2400" fills two fields and passes, while
        // "1080x2400px" fills three and is refused. Each side must be between 1 and 8192.
        if (std::sscanf(a[2].c_str(), "%dx%d%c", &w, &h, &tail) == 2 && w > 0 && h > 0 && w <= 8192 && h <= 8192) {
            // The text is rebuilt from the parsed numbers, so "0720x1280" is stored as "720x1280".
            p.put_setting("global", "display_size_forced", std::to_string(w) + "x" + std::to_string(h));
            co_return 0;
        }
        co_await c.eprint("Error: bad size " + a[2] + "\n");
        co_return 1;
    }
    if (a.size() >= 2 && a[1] == "density") {
        if (a.size() == 2) {
            std::string out = "Physical density: " + std::to_string(p.profile.density) + "\n";
            if (p.screen.density_override) out += "Override density: " + std::to_string(*p.screen.density_override) + "\n";
            co_await c.print(out);
            co_return 0;
        }
        if (a[2] == "reset") {
            p.delete_setting("global", "display_density_forced");
            co_return 0;
        }
        int d = 0;
        char tail = 0;
        // The same check for trailing text: "420" fills one field, "420dpi" fills two and is
        // refused. The range is 72 to 1000.
        if (std::sscanf(a[2].c_str(), "%d%c", &d, &tail) == 1 && d >= 72 && d <= 1000) {
            p.put_setting("global", "display_density_forced", std::to_string(d));
            co_return 0;
        }
        co_await c.eprint("Error: bad density " + a[2] + "\n");
        co_return 1;
    }
    if (a.size() >= 3 && a[1] == "user-rotation") {
        // Only the last word counts, so "user-rotation lock 1" and "user-rotation 1" do the same.
        std::string value = a.back();
        if (value == "free") {
            p.put_setting("system", "accelerometer_rotation", "1");
            co_return 0;
        }
        if (value.size() == 1 && value[0] >= '0' && value[0] <= '3') {
            // Automatic rotation is turned off before the fixed rotation is written, so the sensor
            // setting no longer competes with it.
            p.put_setting("system", "accelerometer_rotation", "0");
            p.put_setting("system", "user_rotation", value);
            co_return 0;
        }
    }
    co_await c.eprint("Window manager (window) commands:\n  size [reset|WxH|WdpxHdp]\n  density [reset|DENSITY]\n"
                      "  user-rotation [free|lock] [ROTATION]\n");
    co_return 1;
}

// `ip addr` / `ip route`, optionally for one device ("show wlan0", "dev
// wlan0"). The Wi-Fi network is 127.1.0.0/16: each phone's wlan0 address is a
// loopback address of its own, where adbd listens in TCP mode.
awaitable<int> ip(ToolCall& c) {
    const auto& a = c.args;
    const Phone& p = c.phone;
    auto has = [&a](std::initializer_list<const char*> words) {
        return std::any_of(words.begin(), words.end(), [&a](const char* w) { return std::find(a.begin(), a.end(), w) != a.end(); });
    };
    std::string device;
    for (std::size_t i = 0; i + 1 < a.size(); ++i)
        if (a[i] == "show" || a[i] == "dev") device = a[i + 1];
    if (!device.empty() && device != "lo" && device != "wlan0") {
        co_await c.eprint("Device \"" + device + "\" does not exist.\n");
        co_return 1;
    }
    const bool lo = device.empty() || device == "lo";
    const bool wlan = device.empty() || device == "wlan0";
    std::string out;
    if (has({"route", "r"})) {
        if (wlan && p.wifi_enabled) out += "127.1.0.0/16 dev wlan0 proto kernel scope link src " + p.wlan_address() + "\n";
        if (device.empty() && p.data_enabled) out += "10.162.84.200/29 dev rmnet_data1 proto kernel scope link src 10.162.84.203\n";
    } else if (has({"addr", "a", "address"})) {
        if (lo)
            out += "1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue state UNKNOWN group default qlen 1000\n"
                   "    link/loopback 00:00:00:00:00:00 brd 00:00:00:00:00:00\n    inet 127.0.0.1/8 scope host lo\n";
        if (wlan) {
            std::string mac = fmt_hex_id(p.profile.serial + "mac");
            mac.replace(0, 2, "02");  // a locally administered unicast address
            out += p.wifi_enabled ? "30: wlan0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc mq state UP group default qlen 3000\n"
                                  : "30: wlan0: <BROADCAST,MULTICAST> mtu 1500 qdisc mq state DOWN group default qlen 3000\n";
            out += "    link/ether " + mac.substr(0, 2) + ":" + mac.substr(2, 2) + ":" + mac.substr(4, 2) + ":" +
                   mac.substr(6, 2) + ":" + mac.substr(8, 2) + ":" + mac.substr(10, 2) + " brd ff:ff:ff:ff:ff:ff\n";
            if (p.wifi_enabled) out += "    inet " + p.wlan_address() + "/16 brd 127.1.255.255 scope global wlan0\n";
        }
    } else {
        co_await c.eprint("Usage: ip [ OPTIONS ] OBJECT { COMMAND | help }\nwhere  OBJECT := { address | route | link }\n");
        co_return 255;
    }
    co_await c.print(out);
    co_return 0;
}

// The rank is the position in the string: V is 0, W is 3 and S is 6. An unknown letter also ranks
// 0, so as a minimum it lets everything through.
int level_rank(char level) {
    static const std::string order = "VDIWEFS";
    auto pos = order.find(level);
    return pos == std::string::npos ? 0 : static_cast<int>(pos);
}

std::string format_logcat_line(const Phone::LogcatEntry& e) {
    std::time_t secs = static_cast<std::time_t>(e.time_ms / 1000);
    std::tm tm{};
    // Converts in the time zone of the host process, not the one getprop reports.
    localtime_r(&secs, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%m-%d %H:%M:%S", &tm);
    char buf[128];
    // Takes the pid from a hash of the tag, so lines with the same tag share one within a run. It
    // lies between 1000 and 20999.
    int pid = 1000 + static_cast<int>(std::hash<std::string>{}(e.tag) % 20000);
    std::snprintf(buf, sizeof buf, "%s.%03d %5d %5d %c ", stamp, static_cast<int>(e.time_ms % 1000), pid, pid + 17, e.level);
    // Tag and message are appended outside the fixed buffer, so long ones are not cut off.
    return std::string(buf) + e.tag + ": " + e.message + "\n";
}

// logcat -c | -d | -t N | filterspecs TAG:L and *:L. Without -d or -t it
// keeps streaming until the session ends, like the real one.
awaitable<int> logcat(ToolCall& c) {
    bool dump = false;
    long long last = -1;
    std::map<std::string, int> tag_levels;
    int default_level = 0;
    for (std::size_t i = 1; i < c.args.size(); ++i) {
        const std::string& a = c.args[i];
        if (a == "-c") {
            // Clears the log and ends at once; later arguments are not read.
            c.phone.logcat.clear();
            co_return 0;
        }
        if (a == "-d") {
            dump = true;
        } else if (a == "-t" || a == "-T") {
            if (i + 1 >= c.args.size()) {
                co_await c.eprint("logcat: option requires an argument -- t\n");
                co_return 1;
            }
            try {
                last = std::stoll(c.args[++i]);
            } catch (...) {
                // Text that isn't a number leaves the output unlimited rather than failing the
                // command.
                last = -1;
            }
            // -t prints and ends, while -T sets the same limit but leaves the command open.
            dump = dump || a == "-t";
        } else if (a == "-v" || a == "-b" || a == "-s" || a == "-f") {
            // -v, -b and -f take a value, which is skipped unused. -s takes none and silences all
            // tags without a filter of their own, so "-s Foo:W" shows only Foo from W up.
            if (a != "-s") ++i;
            if (a == "-s") default_level = level_rank('S');
        } else if (auto colon = a.rfind(':'); colon != std::string::npos && colon + 2 == a.size()) {
            // Reached when exactly one character follows the last colon, so a tag may itself
            // contain colons. A later filter for the same tag replaces the earlier one.
            int rank = level_rank(a.back());
            std::string tag = a.substr(0, colon);
            if (tag == "*") default_level = rank;
            else tag_levels[tag] = rank;
        } else if (!a.empty() && a[0] != '-') {
            // A bare tag lets through all of its levels.
            tag_levels[a] = 0;
        }
    }
    // Holds pointers into the phone's log, so the lines must be built before the next co_await,
    // when other code could change the log.
    std::vector<const Phone::LogcatEntry*> picked;
    for (const auto& e : c.phone.logcat) {
        auto it = tag_levels.find(e.tag);
        int minimum = it != tag_levels.end() ? it->second : default_level;
        // The second test makes S mean silence: without it an entry of level S would still pass.
        if (level_rank(e.level) >= minimum && minimum < level_rank('S')) picked.push_back(&e);
    }
    // Keeps the newest entries: with 10 picked and a limit of 3 the first 7 go. A limit of 0
    // removes all of them, and one above the number picked changes nothing.
    if (last >= 0 && static_cast<std::size_t>(last) < picked.size()) picked.erase(picked.begin(), picked.end() - last);
    std::string out = "--------- beginning of main\n";
    for (const auto* e : picked) out += format_logcat_line(*e);
    co_await c.print(out);
    if (dump) co_return 0;
    // The timer is set to the latest possible time point, so the wait lasts until it is cancelled.
    // Cancelling throws out of the co_await, so the return below is not reached then.
    boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
    co_await forever.async_wait(boost::asio::use_awaitable);
    co_return 0;
}

// ps [-A] and pidof: the running apps, the shell itself and any scrcpy server.
std::vector<std::pair<std::string, std::string>> processes(const Phone& p) {
    std::vector<std::pair<std::string, std::string>> out = {
        {"1", "init"}, {"612", "adbd"}, {"1534", "system_server"}, {"2001", "com.android.systemui"}};
    // Turns the first six hex digits into a pid from 2000 to 29999, below those of the servers:
    // "0186a0" is 100000, and 100000 % 28000 + 2000 = 18000.
    for (const auto& pkg : p.running_packages)
        out.emplace_back(std::to_string(2000 + std::stoul(fmt_hex_id(pkg).substr(0, 6), nullptr, 16) % 28000), pkg);
    // The pid follows the place in the list, so it can change when an earlier server goes away.
    for (std::size_t k = 0; k < p.scrcpy_servers.size(); ++k) out.emplace_back(std::to_string(31000 + k), "app_process");
    return out;
}

awaitable<int> ps(ToolCall& c) {
    std::string out = "USER            PID   PPID     VSZ    RSS WCHAN            ADDR S NAME\n";
    for (const auto& [pid, name] : processes(c.phone)) {
        char line[256];
        // The user is guessed from the name: a dot means an app, app_process belongs to shell and
        // the rest to root. The memory figures are the same for every process.
        std::snprintf(line, sizeof line, "%-12s %6s %6s %7d %6d %-16s %4d S %s\n",
                      name.find('.') != std::string::npos ? "u0_a120" : name == "app_process" ? "shell" : "root",
                      pid.c_str(), name == "init" ? "0" : "1", 14000000, 98000, "do_epoll_wait", 0, name.c_str());
        out += line;
    }
    co_await c.print(out);
    co_return 0;
}

awaitable<int> pidof(ToolCall& c) {
    std::string found;
    // Names must match exactly. Several matches go on one line, so two scrcpy servers give "31000
    // 31001"; no match prints nothing and exits with 1.
    for (std::size_t i = 1; i < c.args.size(); ++i)
        for (const auto& [pid, name] : processes(c.phone))
            if (name == c.args[i]) found += (found.empty() ? "" : " ") + pid;
    if (found.empty()) co_return 1;
    co_await c.print(found + "\n");
    co_return 0;
}

awaitable<int> reboot(ToolCall& c) {
    c.phone.log_event('I', "ShutdownThread", "Rebooting, reason: shell");
    // If a handler is set, it takes over the whole reboot and the direct reset is not run.
    if (c.phone.on_reboot) c.phone.on_reboot();
    else c.phone.reset_after_reboot();
    co_return 0;
}

}  // namespace

// The handlers are local to this source, so a command can be reached only if it is entered here;
// the key is the command's name.
void add_system_tools(ToolTable& t) {
    t["getprop"] = getprop;
    t["setprop"] = setprop;
    t["settings"] = settings;
    t["svc"] = svc;
    t["wm"] = wm;
    t["ip"] = ip;
    t["logcat"] = logcat;
    t["reboot"] = reboot;
    t["ps"] = ps;
    t["pidof"] = pidof;
}

}  // namespace tessaro::sim::shell
