// What the shell hands a simulated tool (input, dumpsys, pm, cat, ...): its
// words, environment, stdin and output streams, and the phone. Each group of
// tools lives in its own file and adds itself to the table.
#pragma once

#include "phone/shell.hpp"

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro::sim {

class Phone;

namespace shell {

// Variables, working folder and last status of one shell (a `sh -c` or a
// ( subshell ) works on a copy).
struct ShellState {
    std::map<std::string, std::string> vars;
    std::vector<std::string> positional;  // $0 $1 ...
    std::string cwd = "/";
    int status = 0;
    bool exiting = false;  // `exit` ran: the rest of the script is skipped
    int loop_depth = 0;    // loops running now, for break / continue
    int break_levels = 0;  // loops that `break N` still has to leave
    bool continuing = false;
    int depth = 0;         // nesting of sh -c / scripts, bounded
};

using Writer = std::function<awaitable<void>(std::string_view)>;

struct ToolCall {
    Phone& phone;
    ShellState& state;
    std::vector<std::string> args;               // args[0] is the tool's name as invoked
    std::map<std::string, std::string> env;      // NAME=value prefixes of this command
    Writer out, err;
    std::function<awaitable<std::string>()> read_stdin;  // all of stdin
    ShellIo* host_io = nullptr;                  // the session's own streams (long-running tools)

    awaitable<void> print(std::string_view text) const { co_await out(text); }
    awaitable<void> eprint(std::string_view text) const { co_await err(text); }
    // Absolute phone path of a tool argument.
    std::string path(std::string_view arg) const;
};

using Tool = std::function<awaitable<int>(ToolCall&)>;
using ToolTable = std::map<std::string, Tool, std::less<>>;

// The table of every tool, built once.
const ToolTable& tools();

void add_builtin_tools(ToolTable& table);   // echo, cd, exit, true, test, sleep, sh ...
void add_file_tools(ToolTable& table);      // cat, grep, head, tail, ls, rm, mkdir, touch, wc, df
void add_input_tools(ToolTable& table);     // input
void add_system_tools(ToolTable& table);    // getprop, settings, svc, wm, reboot, ip, logcat, id ...
void add_dumpsys_tools(ToolTable& table);   // dumpsys
void add_package_tools(ToolTable& table);   // pm, cmd, am, monkey
void add_ui_tools(ToolTable& table);        // uiautomator, screencap, app_process

// Runs a script text in state (used by sh -c, sh FILE and $(...)).
// The streams are taken by reference: callers keep them alive until it ends.
awaitable<int> run_script(Phone& phone, ShellState& state, std::string_view text, const Writer& out, const Writer& err,
                          const std::function<awaitable<std::string>()>& read_stdin, ShellIo* host_io);

}  // namespace shell
}  // namespace tessaro::sim
