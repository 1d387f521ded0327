// Android key code table (the platform's KeyEvent.KEYCODE_* values).
#include "phone/keycodes.hpp"

#include <array>
#include <utility>

namespace tessaro::sim {

namespace {

// Translates between key names and Android key codes in both directions. Two constant tables hold
// names without their KEYCODE_ prefix, and both lookups scan them in the same order and return the
// first hit. An unknown name gives no value, while an unknown code falls back to its number as
// text.
constexpr std::pair<std::string_view, int> KEYS[] = {
    {"HOME", 3}, {"BACK", 4}, {"CALL", 5}, {"ENDCALL", 6},
    {"0", 7}, {"1", 8}, {"2", 9}, {"3", 10}, {"4", 11}, {"5", 12}, {"6", 13}, {"7", 14}, {"8", 15}, {"9", 16},
    {"STAR", 17}, {"POUND", 18}, {"DPAD_UP", 19}, {"DPAD_DOWN", 20}, {"DPAD_LEFT", 21}, {"DPAD_RIGHT", 22},
    {"DPAD_CENTER", 23}, {"VOLUME_UP", 24}, {"VOLUME_DOWN", 25}, {"POWER", 26}, {"CAMERA", 27}, {"CLEAR", 28},
    {"A", 29}, {"B", 30}, {"C", 31}, {"D", 32}, {"E", 33}, {"F", 34}, {"G", 35}, {"H", 36}, {"I", 37}, {"J", 38},
    {"K", 39}, {"L", 40}, {"M", 41}, {"N", 42}, {"O", 43}, {"P", 44}, {"Q", 45}, {"R", 46}, {"S", 47}, {"T", 48},
    {"U", 49}, {"V", 50}, {"W", 51}, {"X", 52}, {"Y", 53}, {"Z", 54},
    {"COMMA", 55}, {"PERIOD", 56}, {"TAB", 61}, {"SPACE", 62}, {"ENTER", 66}, {"DEL", 67}, {"MENU", 82},
    {"NOTIFICATION", 83}, {"SEARCH", 84}, {"MEDIA_PLAY_PAUSE", 85}, {"PAGE_UP", 92}, {"PAGE_DOWN", 93},
    {"ESCAPE", 111}, {"FORWARD_DEL", 112}, {"APP_SWITCH", 187}, {"SLEEP", 223},
};

constexpr std::pair<std::string_view, int> EXTRA[] = {
    {"MOVE_HOME", 122}, {"MOVE_END", 123}, {"VOLUME_MUTE", 164}, {"BRIGHTNESS_DOWN", 220},
    {"BRIGHTNESS_UP", 221}, {"WAKEUP", 224}, {"SETTINGS", 176}, {"ALL_APPS", 284},
};

}  // namespace

std::optional<int> keycode_from_name(std::string_view name) {
    // The prefix is optional, so KEYCODE_HOME and HOME both give 3. substr cuts short names off
    // safely at their end. The comparison is case-sensitive, and digits are key names rather than
    // codes: "3" gives 10.
    if (name.substr(0, 8) == "KEYCODE_") name.remove_prefix(8);
    for (const auto& [n, code] : KEYS)
        if (n == name) return code;
    for (const auto& [n, code] : EXTRA)
        if (n == name) return code;
    return std::nullopt;
}

std::string keycode_name(int keycode) {
    for (const auto& [n, code] : KEYS)
        if (code == keycode) return "KEYCODE_" + std::string(n);
    for (const auto& [n, code] : EXTRA)
        if (code == keycode) return "KEYCODE_" + std::string(n);
    // A code in neither table becomes plain decimal, such as "300", without the prefix.
    return std::to_string(keycode);
}

}  // namespace tessaro::sim
