// Echo and line editing for interactive terminal shells.
#include "adb/terminal_line.hpp"

namespace tessaro::sim::adb {

TerminalLine::Result TerminalLine::feed(std::string_view keys) {
    Result r;
    for (char c : keys) {
        if (r.end) break;
        switch (c) {
        case '\r':
        case '\n':
            r.echo += "\r\n";
            r.lines.push_back(std::move(line_));
            line_.clear();
            break;
        case 0x7f:  // DEL, what the backspace key sends
        case '\b':
            if (!line_.empty()) {
                line_.pop_back();
                r.echo += "\b \b";
            }
            break;
        case 0x03:  // Ctrl-C drops the line
            line_.clear();
            r.echo += "^C\r\n";
            r.interrupted = true;
            break;
        case 0x04:  // Ctrl-D ends the shell on an empty line
            if (line_.empty()) r.end = true;
            break;
        default:
            if (static_cast<unsigned char>(c) >= 0x20 || c == '\t') {
                line_.push_back(c);
                r.echo.push_back(c);
            }
            break;
        }
    }
    return r;
}

std::string terminal_newlines(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out.push_back('\r');
        out.push_back(text[i]);
    }
    return out;
}

}  // namespace tessaro::sim::adb
