// Encoders for the scrcpy control messages. Every field is appended in wire
// order; the checks run before the first byte so a rejection writes nothing.
#include "input/control_messages.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace tessaro::input {

namespace {

// The limits are signed 64-bit, like the values fits() compares them with, so a negative argument
// stays negative in the comparison instead of turning into a large unsigned number.
constexpr std::int64_t U8_MAX = 0xFF;
constexpr std::int64_t U16_MAX = 0xFFFF;
constexpr std::int64_t U32_MAX = 0xFFFF'FFFF;

void put_u8(std::string& out, std::uint8_t v) { out.push_back(static_cast<char>(v)); }

// High byte first. The cast to char keeps only the low eight bits, so no mask is needed: 1080
// (0x0438) goes out as 04 38.
void put_u16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}

void put_u32(std::string& out, std::uint32_t v) {
    // The shift has to be signed: the loop ends when it reaches -8, and an unsigned counter would
    // wrap round and never end.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

void put_u64(std::string& out, std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

// Two's complement of the signed fields, written like their unsigned twins.
void put_i16(std::string& out, std::int16_t v) { put_u16(out, static_cast<std::uint16_t>(v)); }
void put_i32(std::string& out, std::int32_t v) { put_u32(out, static_cast<std::uint32_t>(v)); }

// The reason must not be empty, because ok() tells a rejection from a success only by the error
// text.
EncodedMessage rejected(std::string why) { return EncodedMessage{{}, std::move(why)}; }

// Both ends are inclusive. The encoders call this before they narrow a value, so the later
// static_casts to a wire type cannot change it.
bool fits(std::int64_t value, std::int64_t max) { return value >= 0 && value <= max; }

// A position and the frame it lies in, ready for the wire.
struct WirePoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
};

// Truncates a coordinate toward zero; nothing when it is not a number or
// does not fit an i32.
bool truncate_i32(double value, std::int64_t& out) {
    // NaN compares false with both limits below and would reach the integer cast, which is
    // undefined for it.
    if (!std::isfinite(value)) return false;
    const double t = std::trunc(value);
    // The range is tested after truncation, so 2147483647.9 passes as 2147483647 while
    // 2147483648.0 is refused. A double holds both limits exactly.
    if (t < static_cast<double>(std::numeric_limits<std::int32_t>::min()) ||
        t > static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return false;
    out = static_cast<std::int64_t>(t);
    return true;
}

// Needs a size of at least 1. With a width of 1080 the last valid position is 1079, so 1080
// becomes 1079 and -5 becomes 0.
std::int32_t clamp_into(std::int64_t v, std::int64_t size) {
    if (v < 0) return 0;
    if (v > size - 1) return static_cast<std::int32_t>(size - 1);
    return static_cast<std::int32_t>(v);
}

// Empty error on success.
std::string frame_point(double x, double y, std::int64_t width, std::int64_t height, WirePoint& out) {
    // Has to come before the clamping: with a size of 0 the upper limit would be -1, and a
    // position of 0 would come out as -1.
    if (width <= 0 || height <= 0) return fmt::format("frame size {}x{} is empty", width, height);
    if (width > U16_MAX || height > U16_MAX) return fmt::format("frame size {}x{} exceeds 65535", width, height);
    std::int64_t ix = 0;
    std::int64_t iy = 0;
    // Only positions beyond the i32 range fail here; one merely outside the frame is clamped
    // below. Nothing is stored in the result until both coordinates have passed.
    if (!truncate_i32(x, ix) || !truncate_i32(y, iy)) return fmt::format("position ({}, {}) is outside the i32 range", x, y);
    out.x = clamp_into(ix, width);
    out.y = clamp_into(iy, height);
    out.width = static_cast<std::uint16_t>(width);
    out.height = static_cast<std::uint16_t>(height);
    return {};
}

// Appends 12 bytes, the block that touch and scroll events share; changing it moves the later
// fields of both.
void put_point(std::string& out, const WirePoint& p) {
    put_i32(out, p.x);
    put_i32(out, p.y);
    put_u16(out, p.width);
    put_u16(out, p.height);
}

// The parentheses select the count-and-character constructor, giving one byte; braces would build
// a string of two characters.
EncodedMessage type_only(std::uint8_t type) { return EncodedMessage{std::string(1, static_cast<char>(type)), {}}; }

}  // namespace

std::uint16_t _pressure_u16(double pressure) {
    // NaN needs its own test, since it fails both comparisons and would reach the cast. In
    // between, 0.5 gives 32767.5, which is sent as 32767.
    if (std::isnan(pressure) || pressure <= 0.0) return 0;
    if (pressure >= 1.0) return 65535;
    return static_cast<std::uint16_t>(pressure * 65535.0);  // conversion truncates toward zero
}

std::int16_t _scroll_i16(double amount) {
    if (std::isnan(amount)) return 0;
    if (amount >= 1.0) return 32767;
    if (amount <= -1.0) return -32768;
    // Both directions scale by 32767, so -0.5 gives -16383.5 and is sent as -16383. Only the test
    // for -1.0 above yields -32768.
    return static_cast<std::int16_t>(amount * 32767.0);
}

EncodedMessage encode_touch(int action, double x, double y, std::int64_t width, std::int64_t height,
                            std::uint64_t pointer_id, double pressure, std::int64_t buttons) {
    if (!fits(action, U8_MAX)) return rejected(fmt::format("touch action {} does not fit a byte", action));
    // Checked for an up event as well, although its buttons are replaced by 0 further down: an up
    // with buttons -1 is still rejected.
    if (!fits(buttons, U32_MAX)) return rejected(fmt::format("buttons {} do not fit a u32", buttons));
    WirePoint point;
    if (auto why = frame_point(x, y, width, height, point); !why.empty()) return rejected(std::move(why));
    if (action == ACTION_UP) {
        // A released finger has no pressure and holds no button, whatever
        // the caller passed: otherwise Android sees a stuck press.
        pressure = 0.0;
        buttons = 0;
    }
    std::string out;
    // This sets capacity only; the length comes from the appends below: 1 + 1 + 8 + 12 + 2 + 4 + 4
    // = 32.
    out.reserve(TOUCH_EVENT_SIZE);
    put_u8(out, TYPE_INJECT_TOUCH_EVENT);                // 0: type
    put_u8(out, static_cast<std::uint8_t>(action));      // 1: action
    put_u64(out, pointer_id);                            // 2: pointer id
    put_point(out, point);                               // 10: x, 14: y, 18: width, 20: height
    put_u16(out, _pressure_u16(pressure));               // 22: pressure
    put_u32(out, BUTTON_PRIMARY);                        // 24: action button
    put_u32(out, static_cast<std::uint32_t>(buttons));   // 28: buttons
    return EncodedMessage{std::move(out), {}};
}

EncodedMessage encode_scroll(double x, double y, std::int64_t width, std::int64_t height, double hscroll, double vscroll,
                             std::int64_t buttons) {
    if (!fits(buttons, U32_MAX)) return rejected(fmt::format("buttons {} do not fit a u32", buttons));
    WirePoint point;
    if (auto why = frame_point(x, y, width, height, point); !why.empty()) return rejected(std::move(why));
    std::string out;
    // The fields add up to 1 + 12 + 2 + 2 + 4 = 21 bytes.
    out.reserve(SCROLL_EVENT_SIZE);
    put_u8(out, TYPE_INJECT_SCROLL_EVENT);               // 0: type
    put_point(out, point);                               // 1: x, 5: y, 9: width, 11: height
    put_i16(out, _scroll_i16(hscroll));                  // 13: horizontal scroll
    put_i16(out, _scroll_i16(vscroll));                  // 15: vertical scroll
    put_u32(out, static_cast<std::uint32_t>(buttons));   // 17: buttons
    return EncodedMessage{std::move(out), {}};
}

EncodedMessage encode_keycode(std::int64_t keycode, int action, std::int64_t repeat, std::int64_t metastate) {
    if (!fits(action, U8_MAX)) return rejected(fmt::format("key action {} does not fit a byte", action));
    if (!fits(keycode, U32_MAX)) return rejected(fmt::format("key code {} does not fit a u32", keycode));
    if (!fits(repeat, U32_MAX)) return rejected(fmt::format("repeat {} does not fit a u32", repeat));
    if (!fits(metastate, U32_MAX)) return rejected(fmt::format("meta state {} does not fit a u32", metastate));
    std::string out;
    // Two single bytes and three u32 fields make 14 bytes.
    out.reserve(KEYCODE_SIZE);
    put_u8(out, TYPE_INJECT_KEYCODE);                     // 0: type
    put_u8(out, static_cast<std::uint8_t>(action));       // 1: action
    put_u32(out, static_cast<std::uint32_t>(keycode));    // 2: key code
    put_u32(out, static_cast<std::uint32_t>(repeat));     // 6: repeat
    put_u32(out, static_cast<std::uint32_t>(metastate));  // 10: meta state
    return EncodedMessage{std::move(out), {}};
}

EncodedMessage encode_text(std::string_view utf8_text) {
    if (utf8_text.empty()) return rejected("empty text");
    if (utf8_text.size() > static_cast<std::uint64_t>(U32_MAX)) return rejected("text longer than a u32 length");
    std::string out;
    out.reserve(TEXT_HEADER_SIZE + utf8_text.size());
    put_u8(out, TYPE_INJECT_TEXT);                                // 0: type
    // Counts bytes, not characters: a lone "é" is two bytes in UTF-8, so the length is 2 and the
    // message is 7 bytes long.
    put_u32(out, static_cast<std::uint32_t>(utf8_text.size()));  // 1: byte length
    out.append(utf8_text);                                        // 5: the bytes, no terminator
    return EncodedMessage{std::move(out), {}};
}

EncodedMessage encode_back_or_screen_on(int action) {
    // One call encodes one key action, so a full press takes two messages, a down and an up.
    if (!fits(action, U8_MAX)) return rejected(fmt::format("key action {} does not fit a byte", action));
    std::string out;
    put_u8(out, TYPE_BACK_OR_SCREEN_ON);             // 0: type
    put_u8(out, static_cast<std::uint8_t>(action));  // 1: key action
    return EncodedMessage{std::move(out), {}};
}

// The three panel encoders have no field to check, so their result is always ok().
EncodedMessage encode_expand_notification_panel() { return type_only(TYPE_EXPAND_NOTIFICATION_PANEL); }
EncodedMessage encode_expand_settings_panel() { return type_only(TYPE_EXPAND_SETTINGS_PANEL); }
EncodedMessage encode_collapse_panels() { return type_only(TYPE_COLLAPSE_PANELS); }

}  // namespace tessaro::input
