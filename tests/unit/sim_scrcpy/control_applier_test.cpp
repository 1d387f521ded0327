// Decoded control messages change the phone like the real server's injections:
// positions map from the video frame to the display, and positions for a
// frame size other than the current video are ignored.
#include "scrcpy/control_applier.hpp"

#include "test_phone.hpp"

#include <gtest/gtest.h>

namespace tessaro::sim {
namespace {

using namespace control;
using test_support::TempPhone;

ControlMessage touch(std::uint8_t action, int x, int y, int w, int h) {
    ControlMessage m;
    m.type = TYPE_INJECT_TOUCH_EVENT;
    m.action = action;
    m.pointer_id = POINTER_ID_MOUSE;
    m.x = x;
    m.y = y;
    m.width = static_cast<std::uint16_t>(w);
    m.height = static_cast<std::uint16_t>(h);
    m.pressure = action == ACTION_UP ? 0 : 0xffff;
    return m;
}

ControlMessage key(std::uint8_t action, std::uint32_t keycode) {
    ControlMessage m;
    m.type = TYPE_INJECT_KEYCODE;
    m.action = action;
    m.keycode = keycode;
    return m;
}

ControlMessage of_type(std::uint8_t type, std::uint8_t action = 0) {
    ControlMessage m;
    m.type = type;
    m.action = action;
    return m;
}

TEST(ControlApplier, TouchesMapFromTheVideoFrameToTheDisplay) {
    TempPhone phone;  // 1080x2400, video 272x600
    const std::pair video{272, 600};
    struct Case {
        int x, y;           // in the 272x600 frame
        int want_x, want_y;  // on the 1080x2400 display
    };
    for (const Case c : {Case{136, 300, 540, 1200}, Case{0, 0, 0, 0}, Case{271, 599, 1076, 2396}}) {
        SCOPED_TRACE(::testing::Message() << c.x << "," << c.y);
        phone->touch_markers.clear();
        EXPECT_TRUE(apply_control_message(*phone, touch(ACTION_DOWN, c.x, c.y, 272, 600), video).note.empty());
        apply_control_message(*phone, touch(ACTION_UP, c.x, c.y, 272, 600), video);
        ASSERT_EQ(phone->touch_markers.size(), 1u);
        EXPECT_EQ(phone->touch_markers[0].x, c.want_x);
        EXPECT_EQ(phone->touch_markers[0].y, c.want_y);
    }
}

TEST(ControlApplier, PositionsForAnotherFrameSizeAreIgnored) {
    TempPhone phone;
    const std::pair video{272, 600};
    for (const auto& m : {touch(ACTION_DOWN, 100, 200, 270, 600), touch(ACTION_DOWN, 100, 200, 600, 272)}) {
        const auto outcome = apply_control_message(*phone, m, video);
        EXPECT_NE(outcome.note.find("ignored"), std::string::npos);
    }
    ControlMessage scroll = of_type(TYPE_INJECT_SCROLL_EVENT);
    scroll.width = 270;
    scroll.height = 600;
    EXPECT_NE(apply_control_message(*phone, scroll, video).note.find("ignored"), std::string::npos);
    EXPECT_TRUE(phone->touch_markers.empty());
}

TEST(ControlApplier, KeysTextAndScreenActions) {
    TempPhone phone;
    const std::pair video{272, 600};
    // A key press is a down and an up: it counts once.
    apply_control_message(*phone, key(KEY_ACTION_DOWN, 26), video);  // POWER
    apply_control_message(*phone, key(KEY_ACTION_UP, 26), video);
    EXPECT_FALSE(phone->awake());
    // Back-or-screen-on wakes a sleeping phone and is BACK on an awake one.
    apply_control_message(*phone, of_type(TYPE_BACK_OR_SCREEN_ON, KEY_ACTION_DOWN), video);
    apply_control_message(*phone, of_type(TYPE_BACK_OR_SCREEN_ON, KEY_ACTION_UP), video);
    EXPECT_TRUE(phone->awake());
    phone->foreground_package = "it.snai.sportbet";
    apply_control_message(*phone, of_type(TYPE_BACK_OR_SCREEN_ON, KEY_ACTION_DOWN), video);
    EXPECT_TRUE(phone->awake());
    EXPECT_NE(phone->foreground_package, "it.snai.sportbet");

    ControlMessage text = of_type(TYPE_INJECT_TEXT);
    text.text = "\xC3\xA8 ok";
    apply_control_message(*phone, text, video);
    EXPECT_NE(phone->typed_text.find("\xC3\xA8 ok"), std::string::npos);

    apply_control_message(*phone, of_type(TYPE_ROTATE_DEVICE), video);
    EXPECT_EQ(phone->display_size(), std::make_pair(2400, 1080));
    EXPECT_TRUE(apply_control_message(*phone, of_type(TYPE_RESET_VIDEO), video).reset_video);
}

}  // namespace
}  // namespace tessaro::sim
