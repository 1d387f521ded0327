// `input`: key events, taps, swipes, motion events and text, applied to the
// phone's screen as the platform's input tool injects them.
#include "phone/keycodes.hpp"
#include "phone/phone.hpp"
#include "phone/shell_tools.hpp"

#include <cmath>

namespace tessaro::sim::shell {

namespace {

// Handles the input command by checking its arguments and passing the result to the Phone's apply
// functions. The input coroutine drops an optional source name, branches on the command word and
// converts numbers with coordinate before it applies an event. Malformed arguments go through
// bad_arguments, which prints this usage text and yields status 1. add_input_tools registers the
// command.
constexpr const char* USAGE =
    "Usage: input [<source>] <command> [<arg>...]\n\n"
    "The sources are:\n      dpad\n      keyboard\n      mouse\n      touchpad\n      gamepad\n      touchnavigation\n"
    "      joystick\n      touchscreen\n      stylus\n      trackball\n\n"
    "The commands and default sources are:\n"
    "      text <string> (Default: touchscreen)\n"
    "      keyevent [--longpress|--doubletap] <key code number or name> ... (Default: keyboard)\n"
    "      tap <x> <y> (Default: touchscreen)\n"
    "      swipe <x1> <y1> <x2> <y2> [duration(ms)] (Default: touchscreen)\n"
    "      draganddrop <x1> <y1> <x2> <y2> [duration(ms)] (Default: touchscreen)\n"
    "      press (Default: trackball)\n"
    "      roll <dx> <dy> (Default: trackball)\n"
    "      motionevent <DOWN|UP|MOVE|CANCEL> <x> <y> (Default: touchscreen)\n";

bool is_source(const std::string& s) {
    for (const char* src : {"dpad", "keyboard", "mouse", "touchpad", "gamepad", "touchnavigation", "joystick",
                            "touchscreen", "stylus", "trackball"})
        if (s == src) return true;
    return false;
}

// Accepts fractions and rounds to the nearest integer, halves away from zero: "10.6" gives 11 and
// "-2.5" gives -3. Trailing characters, infinities and NaN give no value, as do the exceptions
// from stod.
std::optional<int> coordinate(const std::string& s) {
    try {
        std::size_t used = 0;
        double v = std::stod(s, &used);
        if (used != s.size() || !std::isfinite(v)) return std::nullopt;
        return static_cast<int>(std::lround(v));
    } catch (...) {
        return std::nullopt;
    }
}

awaitable<int> bad_arguments(ToolCall& c, const std::string& command) {
    co_await c.eprint("Error: Invalid arguments for command: " + command + "\n" + USAGE);
    co_return 1;
}

awaitable<int> input(ToolCall& c) {
    std::vector<std::string> a(c.args.begin() + 1, c.args.end());
    // The source is recognised but not kept, so "input mouse tap 5 5" acts exactly like "input tap
    // 5 5".
    if (!a.empty() && is_source(a[0])) a.erase(a.begin());
    if (a.empty()) {
        co_await c.eprint(USAGE);
        co_return 1;
    }
    Phone& phone = c.phone;
    const std::string command = a[0];
    if (command == "text") {
        if (a.size() < 2) co_return co_await bad_arguments(c, command);
        // "hello%sworld" becomes "hello world". The search restarts from the beginning each time,
        // but it ends because a replacement shortens the text and cannot form a new "%s".
        std::string text = a[1];
        // The tool types "%s" as a space, which a shell word cannot carry easily.
        for (std::size_t p; (p = text.find("%s")) != std::string::npos;) text.replace(p, 2, " ");
        phone.apply_text(text);
        co_return 0;
    }
    if (command == "keyevent") {
        std::size_t i = 1;
        while (i < a.size() && (a[i] == "--longpress" || a[i] == "--doubletap")) ++i;
        if (i >= a.size()) co_return co_await bad_arguments(c, command);
        // Keys are applied as they are resolved, so an unknown one stops the command while those
        // before it have already taken effect.
        for (; i < a.size(); ++i) {
            // A number is the key code itself ("8" is KEYCODE_1), a word its name.
            std::optional<int> code;
            try {
                std::size_t used = 0;
                int v = std::stoi(a[i], &used);
                // The whole argument must be a non-negative number. Otherwise, including when stoi
                // throws, code stays empty and the name lookup gets its turn.
                if (used == a[i].size() && v >= 0) code = v;
            } catch (...) {
            }
            if (!code) code = keycode_from_name(a[i]);
            if (!code) {
                co_await c.eprint("Error: Unknown keycode: " + a[i] + "\n");
                co_return 1;
            }
            phone.apply_key(*code);
        }
        co_return 0;
    }
    if (command == "tap") {
        if (a.size() != 3) co_return co_await bad_arguments(c, command);
        auto x = coordinate(a[1]), y = coordinate(a[2]);
        if (!x || !y) co_return co_await bad_arguments(c, command);
        phone.apply_tap(*x, *y);
        co_return 0;
    }
    if (command == "swipe" || command == "draganddrop") {
        if (a.size() != 5 && a.size() != 6) co_return co_await bad_arguments(c, command);
        auto x1 = coordinate(a[1]), y1 = coordinate(a[2]), x2 = coordinate(a[3]), y2 = coordinate(a[4]);
        // The optional duration must be a valid number, but it is not passed on to apply_swipe.
        // Drag and drop is applied as the same swipe.
        if (!x1 || !y1 || !x2 || !y2 || (a.size() == 6 && !coordinate(a[5]))) co_return co_await bad_arguments(c, command);
        phone.apply_swipe(*x1, *y1, *x2, *y2);
        co_return 0;
    }
    if (command == "motionevent") {
        if (a.size() != 4) co_return co_await bad_arguments(c, command);
        auto x = coordinate(a[2]), y = coordinate(a[3]);
        // These numbers match Android's MotionEvent action constants. The names are
        // case-sensitive, and -1 marks an unknown one, which is rejected before the screen is
        // touched.
        int action = a[1] == "DOWN" ? 0 : a[1] == "UP" ? 1 : a[1] == "MOVE" ? 2 : a[1] == "CANCEL" ? 3 : -1;
        if (!x || !y || action < 0) co_return co_await bad_arguments(c, command);
        phone.apply_touch(action, *x, *y);
        co_return 0;
    }
    // Accepted without checking further arguments; they report success and leave the phone
    // unchanged.
    if (command == "press" || command == "roll") co_return 0;
    co_await c.eprint("Error: Unknown command: " + command + "\n" + USAGE);
    co_return 1;
}

}  // namespace

void add_input_tools(ToolTable& t) { t["input"] = input; }

}  // namespace tessaro::sim::shell
