// The scrcpy control messages as bytes: one pure encoder per message type,
// big-endian and packed, with the value conversions the wire fields need.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessaro::input {

// Message types (first byte of every message).
inline constexpr std::uint8_t TYPE_INJECT_KEYCODE = 0;
inline constexpr std::uint8_t TYPE_INJECT_TEXT = 1;
inline constexpr std::uint8_t TYPE_INJECT_TOUCH_EVENT = 2;
inline constexpr std::uint8_t TYPE_INJECT_SCROLL_EVENT = 3;
inline constexpr std::uint8_t TYPE_BACK_OR_SCREEN_ON = 4;
inline constexpr std::uint8_t TYPE_EXPAND_NOTIFICATION_PANEL = 5;
inline constexpr std::uint8_t TYPE_EXPAND_SETTINGS_PANEL = 6;
inline constexpr std::uint8_t TYPE_COLLAPSE_PANELS = 7;

// Touch actions.
inline constexpr int ACTION_DOWN = 0;
inline constexpr int ACTION_UP = 1;
inline constexpr int ACTION_MOVE = 2;

// Key actions.
inline constexpr int KEY_ACTION_DOWN = 0;
inline constexpr int KEY_ACTION_UP = 1;

inline constexpr std::uint32_t BUTTON_PRIMARY = 1;
inline constexpr std::uint64_t POINTER_ID_MOUSE = 0xFFFF'FFFF'FFFF'FFFFull;

inline constexpr std::size_t TOUCH_EVENT_SIZE = 32;
inline constexpr std::size_t SCROLL_EVENT_SIZE = 21;
inline constexpr std::size_t KEYCODE_SIZE = 14;
inline constexpr std::size_t TEXT_HEADER_SIZE = 5;

// Pressure 0.0 … 1.0 to u16 fixed point: ≤ 0 → 0, ≥ 1 → 65535, otherwise
// pressure × 65535 truncated toward zero. NaN counts as no pressure.
std::uint16_t _pressure_u16(double pressure);
// Scroll amount −1.0 … 1.0 to i16 fixed point: ≥ 1 → 32767, ≤ −1 → −32768,
// otherwise amount × 32767 truncated toward zero. NaN counts as no scroll.
std::int16_t _scroll_i16(double amount);

// One encoded message, or the reason it could not be encoded (a value that
// does not fit its field). Nothing of a rejected message goes on the wire.
struct EncodedMessage {
    std::string bytes;
    std::string error;  // empty when the message was encoded

    bool ok() const { return error.empty(); }
    explicit operator bool() const { return ok(); }
};

// Touch event, 32 bytes. Positions are truncated toward zero, then clamped
// into the frame. An up event always carries pressure 0 and buttons 0.
// Rejects a frame size outside 1 … 65535, a position that is not a number or
// outside the i32 range, an action outside u8 and buttons outside u32.
EncodedMessage encode_touch(int action, double x, double y, std::int64_t width, std::int64_t height,
                            std::uint64_t pointer_id = POINTER_ID_MOUSE, double pressure = 1.0,
                            std::int64_t buttons = BUTTON_PRIMARY);

// Scroll event, 21 bytes; same position and frame rules as a touch.
EncodedMessage encode_scroll(double x, double y, std::int64_t width, std::int64_t height, double hscroll = 0.0,
                             double vscroll = 0.0, std::int64_t buttons = 0);

// Key event, 14 bytes. Rejects a key code, repeat or meta state outside u32
// and an action outside u8.
EncodedMessage encode_keycode(std::int64_t keycode, int action = KEY_ACTION_DOWN, std::int64_t repeat = 0,
                              std::int64_t metastate = 0);

// Text, 5 + n bytes: the UTF-8 bytes as given. Rejects an empty text and one
// longer than a u32 length can say.
EncodedMessage encode_text(std::string_view utf8_text);

// Back when the screen is on, otherwise screen on: 2 bytes.
EncodedMessage encode_back_or_screen_on(int action = KEY_ACTION_DOWN);
// The panel actions: the type byte alone.
EncodedMessage encode_expand_notification_panel();
EncodedMessage encode_expand_settings_panel();
EncodedMessage encode_collapse_panels();

}  // namespace tessaro::input
