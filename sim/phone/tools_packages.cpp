// Package and activity tools: pm (and cmd package), am (and cmd activity),
// monkey.
#include "phone/phone.hpp"
#include "phone/phone_files.hpp"
#include "phone/shell_tools.hpp"

#include <chrono>
#include <random>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessaro::sim {

// A phone's package manager takes a second or more to verify and install
// even a small APK, and longer the larger it is: installs overlap in time
// like on a farm of real phones, so a caller's bound on them shows.
awaitable<std::string> Phone::install_package_in_time(std::string package, std::uint64_t size,
                                                      std::int64_t started_ms) {
    // One generator, seeded on first use and shared by every call, so installs draw different
    // delays from each other.
    static std::mt19937 random{std::random_device{}()};
    constexpr std::uint64_t BYTES_PER_MS = 25'000;  // about 25 MB/s of dexopt and copy
    // The wait is 1000 to 2000 ms at random plus the size part. An APK of 50,000,000 bytes adds
    // 2000 ms and so takes 3 to 4 seconds; below 25,000 bytes the integer division adds nothing.
    const auto delay = std::chrono::milliseconds(1000 + std::uniform_int_distribution<int>(0, 1000)(random) +
                                                 static_cast<std::int64_t>(size / BYTES_PER_MS));
    // The timer runs on the coroutine's own executor and suspends only this install, so other
    // installs and commands go on during the wait.
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor, delay);
    co_await timer.async_wait(boost::asio::use_awaitable);
    // The package is registered only after the wait, so it can't be seen as installed while the
    // delay runs.
    std::string result = install_package(std::move(package), size);
    // Stamps the entry at the back with the time the caller began, not the time the wait ended. It
    // relies on install_package leaving its entry there, and no co_await may come between the two
    // statements, or another install could add its own entry first.
    installed_packages.back().started_ms = started_ms;
    co_return result;
}

}  // namespace tessaro::sim

namespace tessaro::sim::shell {

namespace {

constexpr const char* LAUNCHER = "com.sec.android.app.launcher";

// Both directory suffixes are cut from one fmt_hex_id string, characters 0 to 9 and 6 to 15, so
// that string has to be at least 16 characters long to fill them.
std::string apk_path(const std::string& package) {
    std::string h = fmt_hex_id(package);
    return "/data/app/~~" + h.substr(0, 10) + "==/" + package + "-" + h.substr(6, 10) + "==/base.apk";
}

// Returns the class with a leading dot, relative to the package, so callers join it as package +
// "/" + result. Packages without a special case get .MainActivity, with no check that they are
// installed.
std::string main_activity(const std::string& package) {
    if (package == "com.android.settings") return ".Settings";
    if (package == LAUNCHER) return ".activities.LauncherActivity";
    return ".MainActivity";
}

// Sets the foreground package and adds it to the running set together, so the foreground app is
// also listed as running. It doesn't check that the package exists; am and monkey do that before
// calling.
void bring_to_front(Phone& p, const std::string& package) {
    p.foreground_package = package;
    p.running_packages.insert(package);
    p.log_event('I', "ActivityTaskManager", "START u0 {act=android.intent.action.MAIN cmp=" + package + "/" +
                                                 main_activity(package) + "} from uid 2000");
    p.log_event('I', "ActivityTaskManager", "Displayed " + package + "/" + main_activity(package) + ": +412ms");
}

// When the stopped package was in front, the launcher takes its place and is marked as running, so
// the phone is not left without a foreground app. Stopping the launcher while it is in front
// therefore puts it straight back, and stopping a package that isn't running changes nothing.
void stop_package(Phone& p, const std::string& package) {
    p.running_packages.erase(package);
    if (p.foreground_package == package) {
        p.foreground_package = LAUNCHER;
        p.running_packages.insert(LAUNCHER);
    }
}

awaitable<int> pm_list(ToolCall& c, const std::vector<std::string>& a) {
    bool third = false, system = false, paths = false;
    std::string filter;
    // The first three words are the tool, "list" and "packages". The value after --user is skipped
    // so it isn't taken for the filter, unknown flags are ignored, and the last bare word wins.
    for (std::size_t i = 3; i < a.size(); ++i) {
        if (a[i] == "-3") third = true;
        else if (a[i] == "-s") system = true;
        else if (a[i] == "-f") paths = true;
        else if (a[i] == "--user") ++i;
        else if (a[i][0] != '-') filter = a[i];
    }
    std::string out;
    for (const auto& [name, info] : c.phone.packages) {
        // -3 drops system packages and -s drops the others, so giving both lists nothing.
        if ((third && info.system) || (system && !info.system)) continue;
        // The filter is a case-sensitive substring that may match anywhere in the name.
        if (!filter.empty() && name.find(filter) == std::string::npos) continue;
        out += "package:" + (paths ? apk_path(name) + "=" : std::string()) + name + "\n";
    }
    co_await c.print(out);
    co_return 0;
}

// Expects the verb in a[1], whichever command led here. A handled verb returns from its own block,
// so only an unknown or incomplete command reaches the usage text at the end. Exit code 255 goes
// with the errors printed as Java exceptions, 1 with the other failures.
awaitable<int> pm(ToolCall& c, const std::vector<std::string>& a) {
    Phone& p = c.phone;
    const std::string verb = a.size() > 1 ? a[1] : "";
    // Returns the first bare word after the verb, stepping over flags and the value of --user: "pm
    // path --user 0 com.example.app" gives com.example.app. With no such word it returns an empty
    // string, which the callers look up like any other name.
    auto package_arg = [&]() -> std::string {
        for (std::size_t i = 2; i < a.size(); ++i)
            if (a[i] == "--user") ++i;
            else if (a[i][0] != '-') return a[i];
        return {};
    };
    if (verb == "list" && a.size() > 2 && a[2] == "packages") co_return co_await pm_list(c, a);
    if (verb == "path") {
        std::string pkg = package_arg();
        // An unknown package gives exit code 1 and no output at all.
        if (!p.packages.count(pkg)) co_return 1;
        co_await c.print("package:" + apk_path(pkg) + "\n");
        co_return 0;
    }
    if (verb == "clear") {
        std::string pkg = package_arg();
        if (!p.packages.count(pkg)) {
            co_await c.print("Failed\n");
            co_return 1;
        }
        stop_package(p, pkg);
        // The lookup above has to come first, because operator[] would create an entry for an
        // unknown package.
        p.packages[pkg].granted_permissions.clear();
        p.save_packages();
        co_await c.print("Success\n");
        co_return 0;
    }
    if (verb == "uninstall") {
        std::string pkg = package_arg();
        if (!p.uninstall_package(pkg)) {
            co_await c.print("Failure [DELETE_FAILED_INTERNAL_ERROR]\n");
            co_return 1;
        }
        co_await c.print("Success\n");
        co_return 0;
    }
    if (verb == "grant" || verb == "revoke") {
        std::vector<std::string> rest;
        for (std::size_t i = 2; i < a.size(); ++i)
            if (a[i] == "--user") ++i;
            else if (a[i][0] != '-') rest.push_back(a[i]);
        // Exactly two bare words are needed, the package and then the permission.
        if (rest.size() != 2) {
            co_await c.eprint("Error: no package or permission specified\n");
            co_return 1;
        }
        auto it = p.packages.find(rest[0]);
        std::string problem;
        // The package is checked before the permission, so if both are wrong only the package is
        // reported. A permission passes on its "android.permission." prefix alone; the rest of the
        // name is not checked.
        if (it == p.packages.end()) problem = "Unknown package: " + rest[0];
        else if (rest[1].rfind("android.permission.", 0) != 0) problem = "Unknown permission: " + rest[1];
        if (!problem.empty()) {
            co_await c.eprint("Exception occurred while executing '" + verb + "':\njava.lang.IllegalArgumentException: " +
                              problem + "\n\tat com.android.server.pm.permission.PermissionManagerServiceImpl."
                              "grantRuntimePermissionInternal(PermissionManagerServiceImpl.java:1396)\n");
            co_return 255;
        }
        // Whether the set really changed is not looked at, so granting a permission twice or
        // revoking one that isn't held still exits with 0.
        if (verb == "grant") it->second.granted_permissions.insert(rest[1]);
        else it->second.granted_permissions.erase(rest[1]);
        p.save_packages();
        co_return 0;
    }
    if (verb == "install") {
        std::string file;
        // These three options take a value, which must be skipped or it could be taken for the APK
        // path. The last bare word wins.
        for (std::size_t i = 2; i < a.size(); ++i)
            if (a[i] == "-i" || a[i] == "--user" || a[i] == "-S") ++i;
            else if (a[i][0] != '-') file = a[i];
        if (file.empty()) {
            co_await c.eprint("Error: APK content must be streamed\n");
            co_return 1;
        }
        auto read = read_phone_file(p, c.path(file));
        if (!read.data) {
            co_await c.eprint("Error: Can't open file: " + file + "\nException occurred while executing 'install':\n"
                              "java.lang.IllegalArgumentException: Error: Can't open file: " + file + "\n");
            co_return 255;
        }
        // The package is named after the file when the file name looks like one.
        std::string base = c.path(file);
        // Without a slash rfind returns npos, and npos + 1 wraps to 0, so the whole string is
        // kept.
        base = base.substr(base.rfind('/') + 1);
        // The length test leaves a file called just ".apk" as it is, rather than cutting it down
        // to nothing.
        if (base.size() > 4 && base.substr(base.size() - 4) == ".apk") base.resize(base.size() - 4);
        // /sdcard/com.example.app.apk gives com.example.app, while app.apk is cut to "app", has no
        // dot left and passes on an empty name.
        std::string name = base.find('.') != std::string::npos ? base : std::string();
        // wall_ms() is evaluated before the install delay starts, so the recorded time is that of
        // the request. A result other than "Success" is printed as it is and turned into exit code
        // 1.
        std::string result = co_await p.install_package_in_time(name, read.data->size(), wall_ms());
        co_await c.print(result + "\n");
        co_return result == "Success" ? 0 : 1;
    }
    co_await c.eprint("Package manager (package) commands:\n  list packages [-f] [-d] [-e] [-s] [-3] [FILTER]\n"
                      "  path PACKAGE\n  install [-r] [-d] [-g] PATH\n  uninstall [-k] PACKAGE\n  clear PACKAGE\n"
                      "  grant PACKAGE PERMISSION\n  revoke PACKAGE PERMISSION\n");
    co_return 1;
}

awaitable<int> am(ToolCall& c, const std::vector<std::string>& a) {
    Phone& p = c.phone;
    const std::string verb = a.size() > 1 ? a[1] : "";
    if (verb == "start" || verb == "start-activity") {
        std::string action, component, data, category;
        // Each option here needs a value, so the loop stops one short of the end and a[++i] stays
        // in range. Extras such as --es take a key and a value, so two words are skipped and a
        // value that looks like -n isn't read as an option.
        for (std::size_t i = 2; i + 1 < a.size(); ++i) {
            if (a[i] == "-a") action = a[++i];
            else if (a[i] == "-n") component = a[++i];
            else if (a[i] == "-d") data = a[++i];
            else if (a[i] == "-c") category = a[++i];
            else if (a[i] == "--user" || a[i] == "-e" || a[i] == "--es" || a[i] == "--ei" || a[i] == "--ez") i += a[i] == "--user" ? 1 : 2;
        }
        // The parts go in a fixed order whatever the order of the arguments, and the same text
        // serves both the start message and the error.
        std::string intent = "Intent {";
        if (!action.empty()) intent += " act=" + action;
        if (!category.empty()) intent += " cat=[" + category + "]";
        if (!data.empty()) intent += " dat=" + data;
        if (!component.empty()) intent += " cmp=" + component;
        intent += " }";
        std::string package;
        // A component decides the package by itself: com.example.app/.Main gives com.example.app,
        // and without a slash the whole text is used. Otherwise only settings screens, http links
        // and the home intent resolve; the rest leave the package empty, and the start fails
        // below.
        if (!component.empty()) package = component.substr(0, component.find('/'));
        else if (action.rfind("android.settings.", 0) == 0) package = "com.android.settings";
        else if (action == "android.intent.action.VIEW" && (data.rfind("http", 0) == 0)) package = "com.android.chrome";
        else if (action == "android.intent.action.MAIN" && category == "android.intent.category.HOME") package = LAUNCHER;
        // Printed before the package is checked, so a failed start shows this line on stdout as
        // well as the error on stderr.
        co_await c.print("Starting: " + intent + "\n");
        if (package.empty() || !p.packages.count(package)) {
            co_await c.eprint("Error: Activity not started, unable to resolve " + intent + "\n");
            co_return 1;
        }
        bring_to_front(p, package);
        co_return 0;
    }
    if ((verb == "force-stop" || verb == "kill") && a.size() > 2) {
        const std::string& pkg = a.back();
        // force-stop also stops the app in front, while kill leaves it alone. The package is the
        // last word, and the exit code is 0 even if it wasn't running.
        if (verb == "force-stop" || p.foreground_package != pkg) stop_package(p, pkg);
        co_return 0;
    }
    if (verb == "kill-all") {
        // erase returns the next valid iterator, which lets the loop go on after a removal. The
        // foreground app and the launcher stay, so the foreground package remains in the running
        // set.
        for (auto it = p.running_packages.begin(); it != p.running_packages.end();)
            it = (*it == p.foreground_package || *it == LAUNCHER) ? std::next(it) : p.running_packages.erase(it);
        co_return 0;
    }
    // Nothing is delivered to the apps: the action is only echoed, and the result is 0 with or
    // without one.
    if (verb == "broadcast") {
        std::string action;
        for (std::size_t i = 2; i + 1 < a.size(); ++i)
            if (a[i] == "-a") action = a[++i];
        co_await c.print("Broadcasting: Intent { act=" + action + " flg=0x400000 }\nBroadcast completed: result=0\n");
        co_return 0;
    }
    co_await c.eprint("Activity manager (activity) commands:\n  start [-a ACTION] [-n COMPONENT] [-d DATA] [-c CATEGORY]\n"
                      "  force-stop PACKAGE\n  kill PACKAGE\n  kill-all\n  broadcast [-a ACTION]\n");
    co_return 1;
}

// monkey [-p PKG]... [-c CAT]... [--throttle MS] [-v]... [-s SEED] COUNT
awaitable<int> monkey(ToolCall& c) {
    Phone& p = c.phone;
    std::vector<std::string> packages, categories;
    int verbose = 0;
    bool ignore_crashes = false;
    // A count of -1 means none was given. The parser below accepts no negative count, so the two
    // can't be confused.
    long long count = -1, seed = 0;
    // The whole text must be a number, so "12x" is refused, and text without digits or out of
    // range ends in the catch. out may already have been written when the result is false.
    auto number = [](const std::string& text, long long& out) {
        try {
            std::size_t used = 0;
            out = std::stoll(text, &used);
            return used == text.size() && out >= 0;
        } catch (...) {
            return false;
        }
    };
    // -vvv adds 3 to the verbosity, the same as three times -v. The values of --throttle and
    // --pct- options are skipped, other unknown flags are ignored alone, and the last bare number
    // becomes the count.
    for (std::size_t i = 1; i < c.args.size(); ++i) {
        const auto& a = c.args[i];
        if (a == "-p" && i + 1 < c.args.size()) packages.push_back(c.args[++i]);
        else if (a == "-c" && i + 1 < c.args.size()) categories.push_back(c.args[++i]);
        else if (a == "-s" && i + 1 < c.args.size()) number(c.args[++i], seed);
        else if (a == "--throttle" || a.rfind("--pct-", 0) == 0) ++i;
        else if (a == "--ignore-crashes") ignore_crashes = true;
        else if (a.rfind("-v", 0) == 0 && a.find_first_not_of('v', 1) == std::string::npos) verbose += static_cast<int>(a.size()) - 1;
        else if (a[0] != '-' && !number(a, count)) {
            co_await c.print("** Error: Invalid argument \"" + a + "\"\n");
            co_return 1;
        }
    }
    std::string out;
    for (std::size_t i = 1; i < c.args.size(); ++i) out += "  bash arg: " + c.args[i] + "\n";
    if (count < 0) {
        out += "** Error: Count not specified\nusage: monkey [-p ALLOWED_PACKAGE [-p ALLOWED_PACKAGE] ...]\n"
               "              [-c MAIN_CATEGORY [-c MAIN_CATEGORY] ...]\n              [-v [-v] ...] COUNT\n";
        co_await c.print(out);
        co_return 1;
    }
    // A seed of 0 counts as not given. The replacement depends on the length of the shell log:
    // with 12 entries it is 1700000000012.
    if (seed == 0) seed = 1700000000000LL + static_cast<long long>(p.shell_log.size());
    std::string target;
    // The last allowed package that is installed becomes the target. Without -p, or with none
    // installed, it stays empty and the run aborts below.
    for (const auto& pkg : packages)
        if (p.packages.count(pkg)) target = pkg;
    if (verbose) {
        out += ":Monkey: seed=" + std::to_string(seed) + " count=" + std::to_string(count) + "\n";
        for (const auto& pkg : packages) out += ":AllowPackage: " + pkg + "\n";
        // The categories are only printed and play no part in choosing the target.
        for (const auto& cat : categories.empty() ? std::vector<std::string>{"android.intent.category.LAUNCHER",
                                                                             "android.intent.category.MONKEY"}
                                                  : categories)
            out += ":IncludeCategory: " + cat + "\n";
    }
    if (target.empty()) {
        out += "** No activities found to run, monkey aborted.\n";
        co_await c.print(out);
        co_return 1;
    }
    const std::string component = target + "/" + main_activity(target);
    bring_to_front(p, target);
    if (verbose)
        out += "// Event percentages:\n//   0: 15.0%\n//   1: 10.0%\n//   2: 2.0%\n//   3: 15.0%\n//   4: -0.0%\n"
               "//   5: -0.0%\n//   6: 25.0%\n//   7: 15.0%\n//   8: 2.0%\n//   9: 2.0%\n//   10: 1.0%\n//   11: 13.0%\n"
               ":Switch: #Intent;action=android.intent.action.MAIN;category=android.intent.category.LAUNCHER;"
               "launchFlags=0x10200000;component=" + component + ";end\n"
               "    // Allowing start of Intent { act=android.intent.action.MAIN cat=[android.intent.category.LAUNCHER] cmp=" +
               component + " } in package " + target + "\n";
    auto [w, h] = p.display_size();
    // The crash comes a third of the way in: event 100 of 300, or event 1 when the count is below
    // 6. Without the fault, -1 never matches, as events start at 1.
    const long long crash_at = p.faults.monkey_crashes ? std::max(1LL, count / 3) : -1;
    long long injected = 0;
    for (long long e = 1; e <= count; ++e) {
        ++injected;
        // Only the first 40 events are written out, which bounds the output for large counts. The
        // points depend on the seed and event number alone: seed 1, event 1 on a 1080 by 2280
        // display gives (31 + 977) % 1080 = 1008 and (17 + 1543) % 2280 = 1560.
        if (verbose && e <= 40) {
            int x = static_cast<int>((seed * 31 + e * 977) % w), y = static_cast<int>((seed * 17 + e * 1543) % h);
            out += ":Sending Touch (ACTION_DOWN): 0:(" + std::to_string(x) + ".0," + std::to_string(y) + ".0)\n";
            out += ":Sending Touch (ACTION_UP): 0:(" + std::to_string(x) + ".0," + std::to_string(y) + ".0)\n";
        }
        if (e == crash_at) {
            // The pid follows from the seed, so 42 gives 3042, and the output and the log entries
            // below share it.
            std::string pid = std::to_string(3000 + (seed % 20000));
            out += "// CRASH: " + target + " (pid " + pid + ")\n// Short Msg: java.lang.NullPointerException\n"
                   "// Long Msg: java.lang.NullPointerException: Attempt to invoke virtual method "
                   "'int java.lang.String.length()' on a null object reference\n"
                   "// Build Label: " + p.profile.manufacturer + "/" + p.profile.product + "/" + p.profile.device + "\n"
                   "// java.lang.NullPointerException: Attempt to invoke virtual method on a null object reference\n"
                   "// \tat " + target + ".MainActivity.onClick(MainActivity.java:42)\n//\n";
            p.log_event('E', "AndroidRuntime", "FATAL EXCEPTION: main");
            p.log_event('E', "AndroidRuntime", "Process: " + target + ", PID: " + pid);
            p.log_event('E', "AndroidRuntime", "java.lang.NullPointerException: Attempt to invoke virtual method on a null object reference");
            stop_package(p, target);
            // With --ignore-crashes the loop counts on to the end and the exit code is 0, but the
            // target stays stopped. Otherwise the output closes here with the crash event and exit
            // code 255.
            if (!ignore_crashes) {
                out += "** Monkey aborted due to error.\nEvents injected: " + std::to_string(injected) + "\n";
                out += ":Sending rotation degree=0, persist=false\n:Dropped: keys=0 pointers=0 trackballs=0 flips=0 rotations=0\n";
                out += "## Network stats: elapsed time=" + std::to_string(injected * 10) + "ms (0ms mobile, 0ms wifi, " +
                       std::to_string(injected * 10) + "ms not connected)\n";
                out += "** System appears to have crashed at event " + std::to_string(injected) + " of " +
                       std::to_string(count) + " using seed " + std::to_string(seed) + "\n";
                co_await c.print(out);
                co_return 255;
            }
        }
    }
    out += "Events injected: " + std::to_string(injected) + "\n";
    out += ":Sending rotation degree=0, persist=false\n:Dropped: keys=0 pointers=0 trackballs=0 flips=0 rotations=0\n";
    // The elapsed time is worked out as 10 ms per event, so 100 events report 1000 ms; --throttle
    // has no effect on it.
    out += "## Network stats: elapsed time=" + std::to_string(injected * 10) + "ms (0ms mobile, 0ms wifi, " +
           std::to_string(injected * 10) + "ms not connected)\n";
    if (verbose) out += "// Monkey finished\n";
    co_await c.print(out);
    co_return 0;
}

}  // namespace

void add_package_tools(ToolTable& t) {
    t["pm"] = [](ToolCall& c) -> awaitable<int> { co_return co_await pm(c, c.args); };
    t["am"] = [](ToolCall& c) -> awaitable<int> { co_return co_await am(c, c.args); };
    t["cmd"] = [](ToolCall& c) -> awaitable<int> {
        // cmd SERVICE ARGS... reaches the same commands as pm / am.
        std::vector<std::string> rest(c.args.begin() + std::min<std::size_t>(1, c.args.size()), c.args.end());
        // rest starts at the service name, which puts the verb in rest[1] just where pm and am
        // look for it: "cmd package path X" becomes package, path, X.
        if (!rest.empty() && rest[0] == "package") co_return co_await pm(c, rest);
        if (!rest.empty() && rest[0] == "activity") co_return co_await am(c, rest);
        const std::string text_out = "cmd: Can't find service: " + (rest.empty() ? std::string() : rest[0]) + "\n";
        co_await c.eprint(text_out);
        co_return 20;
    };
    t["monkey"] = monkey;
}

}  // namespace tessaro::sim::shell
