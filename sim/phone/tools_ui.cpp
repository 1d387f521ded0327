// Screen tools: uiautomator dump, screencap, and app_process, which hands the
// scrcpy server's command line to the phone's launcher hook.
#include "phone/phone.hpp"
#include "phone/phone_files.hpp"
#include "phone/shell_tools.hpp"
#include "phone/ui_dump.hpp"
#include "screen/screenshot.hpp"

namespace tessaro::sim::shell {

namespace {

// Three shell commands written as coroutines: each walks c.args, acts on c.phone, writes its
// result or complaint through the call's output streams and co_returns an exit code. The dump and
// the screenshot share one pattern: produce the whole content in memory, then print it or pass it
// to write_phone_file. app_process instead checks that the class and jar would load, then gives
// the remaining arguments and the streams to the phone's scrcpy_launcher. add_ui_tools makes the
// commands reachable by name.
awaitable<int> uiautomator(ToolCall& c) {
    if (c.args.size() < 2 || c.args[1] != "dump") {
        co_await c.eprint("Usage: uiautomator <subcommand> [options]\n\nAvailable subcommands:\n\n"
                          "help: displays help message\n\ndump: creates an XML dump of current UI hierarchy\n");
        co_return 1;
    }
    std::string target = "/sdcard/window_dump.xml";
    // Options are skipped, and the last plain argument wins if several are given.
    for (std::size_t i = 2; i < c.args.size(); ++i)
        if (c.args[i][0] != '-') target = c.args[i];
    auto xml = ui_hierarchy_xml(c.phone);
    // A screen that is off is reported on standard output with exit code 0, so a caller has to
    // look at the text to notice the failure.
    if (!xml) {
        co_await c.print("ERROR: null root node returned by UiTestAutomationBridge.\n");
        co_return 0;
    }
    // The resolved path is used for comparing and writing, while the messages repeat the target as
    // it was typed.
    std::string path = c.path(target);
    if (path == "/dev/stdout" || path == "/proc/self/fd/1") {
        // The closing "dumped to" line goes to the same stream, so a reader of standard output has
        // to cut the XML after its end tag.
        co_await c.print(*xml);
    } else if (path == "/dev/stderr") {
        co_await c.eprint(*xml);
    } else if (path != "/dev/null") {
        auto written = write_phone_file(c.phone, path, *xml, false);
        if (!written.ok) {
            // Only the exact error text "Permission denied" becomes EACCES; every other write
            // error is shown as ENOENT.
            const std::string text_out = "java.io.FileNotFoundException: " + target + ": open failed: " +
                              (written.error == "Permission denied" ? "EACCES (Permission denied)" : "ENOENT (No such file or directory)") + "\n";
            co_await c.eprint(text_out);
            co_return 1;
        }
    }
    // uiautomator's own spelling.
    co_await c.print("UI hierchary dumped to: " + target + "\n");
    co_return 0;
}

awaitable<int> screencap(ToolCall& c) {
    bool png = false;
    std::string file;
    for (std::size_t i = 1; i < c.args.size(); ++i) {
        // The value after -d is stepped over here; otherwise it would be taken for the file name
        // below.
        if (c.args[i] == "-p") png = true;
        else if (c.args[i] == "-d" && i + 1 < c.args.size()) ++i;
        else if (c.args[i][0] != '-') file = c.args[i];
    }
    // A name such as "a.png" selects PNG without -p. The name must be longer than the ending, so a
    // bare ".png" does not.
    if (!file.empty() && file.size() > 4 && file.substr(file.size() - 4) == ".png") png = true;
    if (!png) {
        co_await c.eprint("screencap: only PNG output (-p) is available on this device\n");
        co_return 1;
    }
    std::string image = render_screen_png(c.phone);
    if (file.empty()) {
        // Nothing else is printed in this mode, since extra bytes would end up in the image the
        // caller captures.
        co_await c.print(image);
        co_return 0;
    }
    auto written = write_phone_file(c.phone, c.path(file), image, false);
    if (!written.ok) {
        co_await c.eprint("Error opening file: " + file + " (" + written.error + ")\n");
        co_return 1;
    }
    co_return 0;
}

// A real phone loads the server's classes only from a jar (a zip file); the
// service's build also makes a marked stand-in for the simulated phones. Any
// other file fails to load as it would on a phone.
bool loadable_server_file(const FileRead& file) {
    if (!file.data) return false;
    const std::string_view data = *file.data;
    return data.starts_with(std::string_view("PK\x03\x04", 4)) || data.starts_with("TESSARO-SIM-SCRCPY-SERVER");
}

// app_process [options] CMD-DIR [options] CLASS [args...], with the class
// path in $CLASSPATH.
awaitable<int> app_process(ToolCall& c) {
    // For "app_process -Xa / --b Cls x", i moves from 1 past the option to 2, past the folder to
    // 3, past "--b" to 4, and stops at the class.
    std::size_t i = 1;
    while (i < c.args.size() && c.args[i][0] == '-') ++i;  // vm options
    if (i < c.args.size()) ++i;                            // the command folder ("/")
    while (i < c.args.size() && c.args[i].rfind("--", 0) == 0) ++i;
    if (i >= c.args.size()) {
        co_await c.eprint("Usage: app_process [java-options] cmd-dir start-class-name [options]\n");
        co_return 1;
    }
    const std::string cls = c.args[i];
    auto classpath = c.env.find("CLASSPATH");
    const std::string jar = classpath == c.env.end() ? std::string() : classpath->second;
    bool jar_loads = false;
    if (!jar.empty()) {
        // Starts as true so that the file is read only after phone_path_exists has reported that
        // the path is not a folder.
        bool dir = true;
        const std::string path = c.path(jar);
        if (phone_path_exists(c.phone, path, &dir) && !dir) jar_loads = loadable_server_file(read_phone_file(c.phone, path));
    }
    // A wrong class, a jar that does not load and a phone with no launcher set all give the same
    // Java error, with CLASSPATH quoted as it was set.
    if (cls != "com.genymobile.scrcpy.Server" || !jar_loads || !c.phone.scrcpy_launcher) {
        co_await c.eprint("Exception in thread \"main\" java.lang.ClassNotFoundException: Didn't find class \"" + cls +
                          "\" on path: DexPathList[[zip file \"" + jar + "\"],nativeLibraryDirectories=[/system/lib64, "
                          "/system_ext/lib64]]\n\tat dalvik.system.BaseDexClassLoader.findClass(BaseDexClassLoader.java:259)\n");
        co_return 1;
    }
    // The + 1 drops the class name, so the launcher receives just the arguments that follow it.
    std::vector<std::string> args(c.args.begin() + static_cast<std::ptrdiff_t>(i) + 1, c.args.end());
    ShellIo io;
    io.out = c.out;
    io.err = c.err;
    // Without host_io, the input keeps ShellIo's default.
    if (c.host_io) io.in = c.host_io->in;
    co_return co_await c.phone.scrcpy_launcher(c.phone, std::move(args), io);
}

}  // namespace

void add_ui_tools(ToolTable& t) {
    t["uiautomator"] = uiautomator;
    t["screencap"] = screencap;
    t["app_process"] = app_process;
}

}  // namespace tessaro::sim::shell
