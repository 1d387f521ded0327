// Decoding of the scrcpy control protocol (binary, big-endian, no framing):
// one message at a time from the front of a buffer, and its readable form
// for the phone's control log.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessaro::sim::control {

inline constexpr std::uint8_t TYPE_INJECT_KEYCODE = 0;
inline constexpr std::uint8_t TYPE_INJECT_TEXT = 1;
inline constexpr std::uint8_t TYPE_INJECT_TOUCH_EVENT = 2;
inline constexpr std::uint8_t TYPE_INJECT_SCROLL_EVENT = 3;
inline constexpr std::uint8_t TYPE_BACK_OR_SCREEN_ON = 4;
inline constexpr std::uint8_t TYPE_EXPAND_NOTIFICATION_PANEL = 5;
inline constexpr std::uint8_t TYPE_EXPAND_SETTINGS_PANEL = 6;
inline constexpr std::uint8_t TYPE_COLLAPSE_PANELS = 7;
inline constexpr std::uint8_t TYPE_GET_CLIPBOARD = 8;
inline constexpr std::uint8_t TYPE_SET_CLIPBOARD = 9;
inline constexpr std::uint8_t TYPE_SET_DISPLAY_POWER = 10;
inline constexpr std::uint8_t TYPE_ROTATE_DEVICE = 11;
inline constexpr std::uint8_t TYPE_UHID_CREATE = 12;
inline constexpr std::uint8_t TYPE_UHID_INPUT = 13;
inline constexpr std::uint8_t TYPE_UHID_DESTROY = 14;
inline constexpr std::uint8_t TYPE_OPEN_HARD_KEYBOARD_SETTINGS = 15;
inline constexpr std::uint8_t TYPE_START_APP = 16;
inline constexpr std::uint8_t TYPE_RESET_VIDEO = 17;

inline constexpr std::uint8_t ACTION_DOWN = 0;
inline constexpr std::uint8_t ACTION_UP = 1;
inline constexpr std::uint8_t ACTION_MOVE = 2;
inline constexpr std::uint8_t KEY_ACTION_DOWN = 0;
inline constexpr std::uint8_t KEY_ACTION_UP = 1;
inline constexpr std::uint64_t POINTER_ID_MOUSE = ~0ULL;

// A text longer than this is taken for a corrupt stream, not buffered.
inline constexpr std::uint32_t MAX_TEXT_BYTES = 1u << 20;

// Fields of every message type; each type fills the ones it carries.
struct ControlMessage {
    std::uint8_t type = 0;
    std::uint8_t action = 0;           // touch, key and back-or-screen-on actions
    std::uint64_t pointer_id = 0;
    std::int32_t x = 0, y = 0;
    std::uint16_t width = 0, height = 0;
    std::uint16_t pressure = 0;
    std::uint32_t action_button = 0;
    std::uint32_t buttons = 0;
    std::int16_t hscroll = 0, vscroll = 0;
    std::uint32_t keycode = 0, repeat = 0, metastate = 0;
    std::string text;                  // inject text, clipboard text, app name, uhid name
    std::uint64_t sequence = 0;        // set clipboard
    bool paste = false;                // set clipboard
    std::uint8_t copy_key = 0;         // get clipboard
    bool display_on = false;           // set display power
    std::uint16_t uhid_id = 0, vendor_id = 0, product_id = 0;
    std::string data;                  // uhid report descriptor or input report
};

enum class DecodeStatus { Complete, Incomplete, Invalid };

struct DecodeResult {
    DecodeStatus status = DecodeStatus::Incomplete;
    std::size_t consumed = 0;          // bytes of the complete message
    ControlMessage message;
    std::string error;                 // why the stream is invalid
};

// Decodes the message at the front of bytes. Incomplete: wait for more bytes.
// Invalid: unknown type or an impossible length; the stream cannot be resynchronised.
DecodeResult decode_control_message(std::string_view bytes);

// One line for the control log, e.g. "touch down x=100 y=200 frame=272x600 ...".
std::string describe(const ControlMessage& message);

std::string to_hex(std::string_view bytes);

}  // namespace tessaro::sim::control
