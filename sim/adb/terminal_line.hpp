// The line discipline of an interactive `adb shell` on a terminal: the host
// sends raw keystrokes, the phone echoes them, edits the line (backspace,
// Ctrl-C, Ctrl-D) and hands over whole lines; output needs CR LF.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessaro::sim::adb {

class TerminalLine {
public:
    struct Result {
        std::string echo;                // what the terminal should show
        std::vector<std::string> lines;  // completed command lines
        bool end = false;                // Ctrl-D on an empty line
        bool interrupted = false;        // Ctrl-C: drop what was typed, lines pending included
    };
    Result feed(std::string_view keys);

private:
    std::string line_;
};

// "\n" as "\r\n" for a terminal in raw mode (an existing "\r\n" stays).
std::string terminal_newlines(std::string_view text);

}  // namespace tessaro::sim::adb
