// Control messages as the service writes them, byte by byte, decoded by the
// simulated server; partial messages wait, corrupt streams are refused.
#include "scrcpy/control_message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>
#include "wire_text.hpp"

namespace tessaro::sim::control {
namespace {

using test::bytes;

// Decodes hand-written wire images with decode_control_message and compares describe() of the
// result with an expected sentence. Each Case pairs the exact bytes of one message with that
// sentence, and the table from cases() is shared: the whole-message and split-message tests walk
// all of it, while the batch and field tests pick rows by index. Rows 0 to 3 (touch down, touch
// up, finger move, scroll) must therefore keep their places, and new rows belong further down.
// Streams that must be refused sit in a table of their own, since they have no message to
// describe.
struct Case {
    const char* name;
    std::string wire;
    std::string description;
};

const std::vector<Case>& cases() {
    // Built on the first call and kept for the whole run, so the references the tests hold into it
    // stay valid. Multi-byte fields are big-endian: 0x01, 0x0E is 1 * 256 + 14 = 270.
    static const std::vector<Case> table = {
        {"touch down 100,200 in 270x600",
         bytes({0x02, 0x00,                                            // type, action down
                0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,        // pointer id: mouse
                0x00, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00, 0xC8,        // x 100, y 200
                0x01, 0x0E, 0x02, 0x58,                                // frame 270 x 600
                0xFF, 0xFF,                                            // pressure 1.0
                0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01}),      // action button, buttons
         "touch down pointer=mouse x=100 y=200 frame=270x600 pressure=65535 action_button=1 buttons=1"},
        {"touch up",
         bytes({0x02, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00,
                0xC8, 0x01, 0x0E, 0x02, 0x58, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}),
         "touch up pointer=mouse x=100 y=200 frame=270x600 pressure=0 action_button=1 buttons=0"},
        {"touch move, finger pointer, negative x",
         bytes({0x02, 0x02, 0, 0, 0, 0, 0, 0, 0, 7, 0xFF, 0xFF, 0xFF, 0xFB, 0, 0, 0, 1, 0, 16, 0, 32, 0x7F, 0xFF, 0, 0,
                0, 1, 0, 0, 0, 1}),
         "touch move pointer=7 x=-5 y=1 frame=16x32 pressure=32767 action_button=1 buttons=1"},
        {"scroll vertical -0.5",
         bytes({0x03,                                                  // type
                0x00, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00, 0xC8,        // x 100, y 200
                0x01, 0x0E, 0x02, 0x58,                                // frame 270 x 600
                0x00, 0x00, 0xC0, 0x01,                                // hscroll 0, vscroll -16383
                0x00, 0x00, 0x00, 0x00}),                              // buttons
         "scroll x=100 y=200 frame=270x600 hscroll=0 vscroll=-16383 buttons=0"},
        {"key press of BACK",
         bytes({0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}),
         "key down keycode=4 repeat=0 metastate=0"},
        {"key release with repeat and meta",
         bytes({0x00, 0x01, 0x00, 0x00, 0x00, 0x42, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x10, 0x00}),
         "key up keycode=66 repeat=2 metastate=4096"},
        {"text of one accented letter", bytes({0x01, 0x00, 0x00, 0x00, 0x02, 0xC3, 0xA8}), "text \"\xC3\xA8\""},
        {"empty text", bytes({0x01, 0x00, 0x00, 0x00, 0x00}), "text \"\""},
        {"back or screen on", bytes({0x04, 0x00}), "back_or_screen_on down"},
        {"expand notification panel", bytes({0x05}), "expand_notification_panel"},
        {"expand settings panel", bytes({0x06}), "expand_settings_panel"},
        {"collapse panels", bytes({0x07}), "collapse_panels"},
        {"get clipboard", bytes({0x08, 0x01}), "get_clipboard copy_key=1"},
        {"set clipboard",
         bytes({0x09, 0, 0, 0, 0, 0, 0, 0, 0x2A, 0x01, 0, 0, 0, 2, 'h', 'i'}),
         "set_clipboard sequence=42 paste=true text=\"hi\""},
        {"display power off", bytes({0x0A, 0x00}), "set_display_power on=false"},
        {"rotate device", bytes({0x0B}), "rotate_device"},
        {"uhid create",
         bytes({0x0C, 0x00, 0x01, 0x18, 0xD1, 0x00, 0x02, 0x02, 'k', 'b', 0x00, 0x02, 0x05, 0x01}),
         "uhid_create id=1 vendor=18d1 product=0002 name=\"kb\" report_desc=05 01"},
        {"uhid input", bytes({0x0D, 0x00, 0x01, 0x00, 0x03, 0x00, 0x04, 0x00}), "uhid_input id=1 data=00 04 00"},
        {"uhid destroy", bytes({0x0E, 0x00, 0x01}), "uhid_destroy id=1"},
        {"open hard keyboard settings", bytes({0x0F}), "open_hard_keyboard_settings"},
        {"start app", bytes({0x10, 0x03, 'a', '.', 'b'}), "start_app \"a.b\""},
        {"reset video", bytes({0x11}), "reset_video"},
    };
    return table;
}

TEST(ControlDecoder, DecodesEveryMessageTypeFromItsBytes) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        const auto result = decode_control_message(c.wire);
        // The status is asserted first because message and consumed are worth checking only for a
        // complete decode; on failure the decoder's own error text is printed.
        ASSERT_EQ(result.status, DecodeStatus::Complete) << result.error;
        // A count that is too small or too large would still describe this message correctly but
        // would misplace the start of the next one in a stream.
        EXPECT_EQ(result.consumed, c.wire.size());
        EXPECT_EQ(describe(result.message), c.description);
    }
}

TEST(ControlDecoder, WaitsForTheRestOfASplitMessage) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        // The cut runs from the empty input up to one byte short of the message. For a one-byte
        // message such as rotate_device, the empty prefix is the sole case.
        for (std::size_t cut = 0; cut < c.wire.size(); ++cut) {
            EXPECT_EQ(decode_control_message(std::string_view(c.wire).substr(0, cut)).status, DecodeStatus::Incomplete)
                << "prefix of " << cut << " bytes";
        }
    }
}

TEST(ControlDecoder, BackToBackMessagesDecodeOneAfterTheOther) {
    // A tap is written as one batch: down and up arrive in one chunk.
    const std::string batch = cases()[0].wire + cases()[1].wire + bytes({0x05});
    // A view into batch, which must outlive the loop; remove_prefix moves the view on without
    // copying bytes.
    std::string_view rest = batch;
    std::vector<std::string> seen;
    while (!rest.empty()) {
        const auto r = decode_control_message(rest);
        // Leaves the test on an Incomplete or Invalid result, whose consumed count could not be
        // relied on to move the loop forward.
        ASSERT_EQ(r.status, DecodeStatus::Complete);
        seen.push_back(describe(r.message).substr(0, 10));
        rest.remove_prefix(r.consumed);
    }
    // Ten characters tell the three messages apart: "touch up pointer=mouse" is cut to "touch up
    // p" and "expand_notification_panel" to "expand_not".
    EXPECT_EQ(seen, (std::vector<std::string>{"touch down", "touch up p", "expand_not"}));
}

TEST(ControlDecoder, FieldsKeepTheirSignsAndWidths) {
    // Row 2 carries x as FF FF FF FB, which is -5 as a signed 32-bit number; read as unsigned it
    // would be 4294967291.
    const auto touch = decode_control_message(cases()[2].wire).message;
    EXPECT_EQ(touch.x, -5);
    EXPECT_EQ(touch.pointer_id, 7u);
    const auto mouse = decode_control_message(cases()[0].wire).message;
    // Eight FF bytes: the id needs its full 64 bits, as a narrower field would no longer equal
    // POINTER_ID_MOUSE.
    EXPECT_EQ(mouse.pointer_id, POINTER_ID_MOUSE);
    EXPECT_EQ(mouse.width, 270);
    EXPECT_EQ(mouse.height, 600);
    const auto scroll = decode_control_message(cases()[3].wire).message;
    // The bytes C0 01 are 49153 unsigned, and 49153 - 65536 = -16383 as a signed 16-bit number.
    EXPECT_EQ(scroll.vscroll, -16383);
}

// After an unknown type or an absurd length there is no telling where the next message starts, so
// the decoder must answer Invalid and not Incomplete, which would leave the caller waiting for
// more bytes.
TEST(ControlDecoder, RefusesStreamsThatCannotBeResynchronised) {
    struct Bad {
        const char* name;
        std::string wire;
    };
    // The text row announces 0x7FFFFFFF bytes but carries one, and the clipboard row announces
    // 0xFFFFFFFF and carries none, so the refusal has to come from the length field alone.
    const std::vector<Bad> bad = {
        {"unknown type", bytes({0x63, 0x00})},
        {"text length beyond the limit", bytes({0x01, 0x7F, 0xFF, 0xFF, 0xFF, 'x'})},
        {"clipboard length beyond the limit", bytes({0x09, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF})},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.name);
        const auto r = decode_control_message(b.wire);
        EXPECT_EQ(r.status, DecodeStatus::Invalid);
        EXPECT_FALSE(r.error.empty());
    }
}

}  // namespace
}  // namespace tessaro::sim::control
