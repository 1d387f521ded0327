// The control messages against byte vectors written field by field, the
// fixed-point conversions, and the values that must be refused.
#include "input/control_messages.hpp"

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "hex_bytes.hpp"

namespace tessaro::input {
namespace {

using test_support::hex_bytes;
using test_support::to_hex;

// One row of the encoding table. The encoder call is held as a callable, so it runs inside the
// loop, where a failure is reported under the row's name, and not while the table is being built.
struct WireCase {
    const char* name;
    std::function<EncodedMessage()> encode;
    const char* expected;
};

// Multi-byte fields are big-endian: width 270 is 01 0E and height 600 is 02 58. Positions lose
// their fraction (1.9 becomes 1) and are clamped to the last pixel, one less than the frame size:
// y 610 in a height of 600 gives 599, or 02 57, and x 70000 in a width of 65535 gives 65534, or FF
// FE.
TEST(ControlMessages, EncodeEveryTypeToItsExactBytes) {
    const WireCase cases[] = {
        {"touch down in 270x600",
         [] { return encode_touch(ACTION_DOWN, 100, 200, 270, 600); },
         "02 00 FF FF FF FF FF FF FF FF"  // type, action, pointer id (mouse)
         " 00 00 00 64 00 00 00 C8"       // x 100, y 200
         " 01 0E 02 58"                   // width 270, height 600
         " FF FF 00 00 00 01 00 00 00 01"},  // pressure 1.0, action button, buttons
        {"touch up ignores the caller's pressure and buttons",
         [] { return encode_touch(ACTION_UP, 100, 200, 270, 600, POINTER_ID_MOUSE, 0.7, 5); },
         "02 01 FF FF FF FF FF FF FF FF 00 00 00 64 00 00 00 C8 01 0E 02 58"
         " 00 00 00 00 00 01 00 00 00 00"},
        {"touch move with a finger pointer and half pressure",
         [] { return encode_touch(ACTION_MOVE, 1.9, 2.9, 10, 10, 7, 0.5, 3); },
         "02 02 00 00 00 00 00 00 00 07 00 00 00 01 00 00 00 02 00 0A 00 0A"
         " 7F FF 00 00 00 01 00 00 00 03"},
        {"touch positions clamp into the frame",
         [] { return encode_touch(ACTION_DOWN, -5, 600 + 10, 270, 600); },
         "02 00 FF FF FF FF FF FF FF FF 00 00 00 00 00 00 02 57 01 0E 02 58"
         " FF FF 00 00 00 01 00 00 00 01"},
        {"touch at the largest frame",
         [] { return encode_touch(ACTION_DOWN, 70000, 0, 65535, 65535); },
         "02 00 FF FF FF FF FF FF FF FF 00 00 FF FE 00 00 00 00 FF FF FF FF"
         " FF FF 00 00 00 01 00 00 00 01"},
        {"scroll down half a notch",
         [] { return encode_scroll(100, 200, 270, 600, 0.0, -0.5); },
         "03 00 00 00 64 00 00 00 C8 01 0E 02 58"  // type, x, y, width, height
         " 00 00 C0 01 00 00 00 00"},              // h 0, v -16383, buttons
        {"scroll x beyond the frame with buttons",
         [] { return encode_scroll(280, -3, 270, 600, 1.0, 1.0, 2); },
         "03 00 00 01 0D 00 00 00 00 01 0E 02 58 7F FF 7F FF 00 00 00 02"},
        {"key press of back",
         [] { return encode_keycode(4); },
         "00 00 00 00 00 04 00 00 00 00 00 00 00 00"},  // type, action, code, repeat, meta
        {"key release with repeat and meta state",
         [] { return encode_keycode(66, KEY_ACTION_UP, 2, 0x41); },
         "00 01 00 00 00 42 00 00 00 02 00 00 00 41"},
        {"text of one two-byte letter",
         [] { return encode_text("\xC3\xA8"); },  // è
         "01 00 00 00 02 C3 A8"},
        {"back or screen on",
         [] { return encode_back_or_screen_on(); },
         "04 00"},
        {"back or screen on, release",
         [] { return encode_back_or_screen_on(KEY_ACTION_UP); },
         "04 01"},
        {"expand notification panel", [] { return encode_expand_notification_panel(); }, "05"},
        {"expand settings panel", [] { return encode_expand_settings_panel(); }, "06"},
        {"collapse panels", [] { return encode_collapse_panels(); }, "07"},
    };
    for (const WireCase& c : cases) {
        SCOPED_TRACE(c.name);
        const EncodedMessage m = c.encode();
        // A refused message has no bytes worth comparing, so the test stops here and prints the
        // encoder's reason; the rows after it do not run.
        ASSERT_TRUE(m.ok()) << m.error;
        // The expected text is parsed and formatted again, so the spacing in the table does not
        // matter and a mismatch prints as readable hex.
        EXPECT_EQ(to_hex(m.bytes), to_hex(hex_bytes(c.expected)));
    }
}

TEST(ControlMessages, TextKeepsLongAndBinaryContent) {
    // 70000 is 0x11170, which does not fit in 16 bits, so a length cut to two bytes would show up
    // in the header.
    const std::string text(70000, 'a');
    const EncodedMessage m = encode_text(text);
    ASSERT_TRUE(m.ok());
    // One type byte and the four-byte length come before the text, so the content starts at offset
    // 5.
    EXPECT_EQ(to_hex(m.bytes.substr(0, 5)), "01 00 01 11 70");
    EXPECT_EQ(m.bytes.substr(5), text);

    // The explicit length 3 is needed: built from the pointer alone, the string would end at the
    // NUL and hold only "a".
    const std::string with_nul("a\0b", 3);
    EXPECT_EQ(to_hex(encode_text(with_nul).bytes), "01 00 00 00 03 61 00 62");
}

// Pressures fit a scale of 65535 with the fraction cut off: 0.5 gives 32767.5 and so 32767, and
// 0.99999 gives 65534. Scrolls fit 32767 cut towards zero, so -0.5 gives -16383. The lower end is
// the exception: -1.0 and below give -32768, while -0.99999 gives -32766.
TEST(ControlMessages, ConvertPressureAndScrollToFixedPoint) {
    // Every ordered comparison with NaN is false, so range limits alone need not catch it; both
    // tables expect it to become 0.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double in;
        std::uint16_t out;
    } pressures[] = {{0.5, 32767}, {1.2, 65535}, {1.0, 65535}, {-0.1, 0}, {0.0, 0},
                     {0.99999, 65534}, {1e-9, 0}, {inf, 65535}, {-inf, 0}, {nan, 0}};
    // The input is added to the failure text because these rows have no name to trace.
    for (const auto& p : pressures) EXPECT_EQ(_pressure_u16(p.in), p.out) << p.in;

    const struct {
        double in;
        std::int16_t out;
    } scrolls[] = {{0.5, 16383}, {-0.5, -16383}, {-1.0, -32768}, {1.0, 32767}, {0.0, 0},
                   {-0.99999, -32766}, {3.0, 32767}, {-inf, -32768}, {nan, 0}};
    for (const auto& s : scrolls) EXPECT_EQ(_scroll_i16(s.in), s.out) << s.in;
}

// Clamping has a limit: a position outside the frame is moved inside it, but one outside the
// signed 32-bit range is refused, as is NaN. The fraction does not count against that range, so
// 2147483647.9 passes as 2147483647 while 2147483648.0 fails.
TEST(ControlMessages, RefuseValuesThatDoNotFitTheirFields) {
    // The NaN row captures this variable by reference, so it must outlive the loop that calls the
    // encoders.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each row breaks one argument and keeps the others valid, so a refusal can only come from the
    // value that the row names. Several sit just past the edge, such as 65536 for a 16-bit size.
    const struct {
        const char* name;
        std::function<EncodedMessage()> encode;
    } cases[] = {
        {"zero width", [] { return encode_touch(ACTION_DOWN, 1, 1, 0, 600); }},
        {"zero height", [] { return encode_touch(ACTION_DOWN, 1, 1, 270, 0); }},
        {"negative width", [] { return encode_scroll(1, 1, -1, 600); }},
        {"scroll zero height", [] { return encode_scroll(1, 1, 270, 0); }},
        {"width above u16", [] { return encode_touch(ACTION_DOWN, 1, 1, 65536, 600); }},
        {"height above u16", [] { return encode_scroll(1, 1, 270, 65536); }},
        {"x beyond i32", [] { return encode_touch(ACTION_DOWN, 2147483648.0, 1, 270, 600); }},
        {"y below i32", [] { return encode_scroll(1, -2147483649.0, 270, 600); }},
        {"x not a number", [&] { return encode_touch(ACTION_MOVE, nan, 1, 270, 600); }},
        {"touch action beyond a byte", [] { return encode_touch(256, 1, 1, 270, 600); }},
        {"negative touch action", [] { return encode_touch(-1, 1, 1, 270, 600); }},
        {"negative buttons", [] { return encode_touch(ACTION_DOWN, 1, 1, 270, 600, POINTER_ID_MOUSE, 1.0, -1); }},
        {"scroll buttons beyond u32", [] { return encode_scroll(1, 1, 270, 600, 0, 0, 0x1'0000'0000); }},
        {"negative key code", [] { return encode_keycode(-1); }},
        {"key code beyond u32", [] { return encode_keycode(0x1'0000'0000); }},
        {"negative repeat", [] { return encode_keycode(4, KEY_ACTION_DOWN, -1); }},
        {"meta state beyond u32", [] { return encode_keycode(4, KEY_ACTION_DOWN, 0, 0x1'0000'0000); }},
        {"key action beyond a byte", [] { return encode_keycode(4, 300); }},
        {"empty text", [] { return encode_text(""); }},
        {"back action beyond a byte", [] { return encode_back_or_screen_on(-2); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const EncodedMessage m = c.encode();
        // A refusal has to show in all three ways: not ok, a reason given, and no bytes, so that a
        // partly built message cannot reach the wire.
        EXPECT_FALSE(m.ok());
        EXPECT_FALSE(m.error.empty());
        EXPECT_TRUE(m.bytes.empty());
    }
    // The edges themselves still fit.
    EXPECT_TRUE(encode_touch(ACTION_DOWN, 2147483647.9, -2147483648.5, 1, 1).ok());
    // 255 is the largest value of the one-byte action, and 0xFFFF'FFFF that of the 32-bit code,
    // repeat and meta state; one more in the code or meta state is refused above.
    EXPECT_TRUE(encode_keycode(0xFFFF'FFFF, 255, 0xFFFF'FFFF, 0xFFFF'FFFF).ok());
}

}  // namespace
}  // namespace tessaro::input
