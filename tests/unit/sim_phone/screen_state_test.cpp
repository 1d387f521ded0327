// The screen's state machine: power keys, the PIN lock screen and the
// service's unlock sequence, touches and typed text.
#include "phone_fixture.hpp"
#include "screen/font.hpp"

namespace tessaro::sim::testing {
namespace {


class LockedPhone : public PhoneTest {
protected:
    LockedPhone() : PhoneTest("1234") {}
    // Reads the lock state from the dump and checks it against the phone's own answer, so each
    // call also tests that the two agree. It runs a command, which adds to the shell log.
    bool locked() {
        auto window = sh("dumpsys window").out;
        bool shown = window.find("mShowingLockscreen=true") != std::string::npos;
        EXPECT_EQ(shown, phone.showing_lockscreen());
        return shown;
    }
};

TEST_F(LockedPhone, TheUnlockSequenceNeedsTheSwipeAndTheRightPin) {
    struct Case {
        std::vector<const char*> commands;
        bool locked_after;
    };
    // Key codes 7 to 16 are the digits 0 to 9, 67 deletes and 66 is enter. So 8 9 10 12 67 11 66
    // types 1235, deletes the 5, adds 4 and enters 1234, while the row before it enters only 123.
    // The swipe runs up the middle of the screen, from 62% to 20% of its height.
    const Case cases[] = {
        // the service's sequence on a 1080x2400 phone
        {{"input keyevent 224", "input swipe 540 1488 540 480 200", "input text 1234", "input keyevent 66"}, false},
        {{"input keyevent 224", "input swipe 540 1488 540 480 200", "input text 9999", "input keyevent 66"}, true},
        // without the swipe the PIN pad is not there to take the digits
        {{"input keyevent 224", "input text 1234", "input keyevent 66"}, true},
        // a downward swipe does not open the pad
        {{"input keyevent 224", "input swipe 540 480 540 1488 200", "input text 1234", "input keyevent 66"}, true},
        // a wrong PIN clears the pad; the right one then unlocks
        {{"input swipe 540 1488 540 480 200", "input text 99", "input keyevent 66", "input text 1234",
          "input keyevent 66"},
         false},
        // digits by key events, with a correction
        {{"input swipe 540 1488 540 480 200", "input keyevent 8 9 10 12 67 66"}, true},
        {{"input swipe 540 1488 540 480 200", "input keyevent 8 9 10 12 67 11 66"}, false},
        {{"input swipe 540 1488 540 480 200", "input keyevent 8 9 10 11 66"}, false},
        // sleeping in the middle starts over
        {{"input swipe 540 1488 540 480 200", "input text 12", "input keyevent 223", "input keyevent 224",
          "input text 34", "input keyevent 66"},
         true},
    };
    for (const auto& c : cases) {
        // Each case gets its own phone, so open pads, typed digits and failed attempts do not leak
        // into the next one. The fixture's phone is not used here.
        Phone fresh(test_profile("1234"), fresh_dir("lock"));
        std::string trail;
        for (const char* cmd : c.commands) {
            trail += std::string(cmd) + "; ";
            // A wrong PIN does not make the input command fail: it reports that the input was
            // delivered, not that the phone was unlocked.
            EXPECT_EQ(run_on(fresh, cmd).status, 0) << cmd;
        }
        EXPECT_EQ(fresh.showing_lockscreen(), c.locked_after) << trail;
        // The fixture's destructor only knows its own folder, so the folder of each case is
        // removed here.
        std::filesystem::remove_all(fresh.state_dir);
    }
}

TEST_F(LockedPhone, SleepLocksAgainAndTheDumpsReportIt) {
    // A phone with a PIN starts out locked, before any sleep.
    EXPECT_TRUE(locked());
    sh("input swipe 540 1488 540 480 200");
    sh("input text 1234");
    sh("input keyevent KEYCODE_ENTER");
    EXPECT_FALSE(locked());
    EXPECT_EQ(phone.typed_text, "") << "the PIN is not typed into the app";

    sh("input keyevent KEYCODE_SLEEP");
    EXPECT_TRUE(locked());
    // This flag separates a locked phone that is asleep from one that is awake: it turns false
    // after the wakeup below while the lock screen stays.
    EXPECT_NE(sh("dumpsys window").out.find("mDreamingLockscreen=true"), std::string::npos);
    sh("input keyevent KEYCODE_WAKEUP");
    EXPECT_TRUE(locked());
    EXPECT_NE(sh("dumpsys window").out.find("mDreamingLockscreen=false"), std::string::npos);
    // While locked, the UI dump describes the lock screen's package.
    EXPECT_NE(sh("uiautomator dump /dev/stdout").out.find("com.android.systemui"), std::string::npos);
}

TEST_F(LockedPhone, FiveWrongPinsLockThePadSoEvenTheRightOneIsRefused) {
    // The swipe comes first each time, so the digits have a pad to go to whatever the last attempt
    // left behind.
    auto enter = [&](const char* pin) {
        sh("input swipe 540 1488 540 480 200");
        sh(std::string("input text ") + pin);
        sh("input keyevent 66");
    };
    // Four failures here and one more below make five, which pins the limit from both sides.
    for (int i = 0; i < 4; ++i) enter("0000");
    EXPECT_FALSE(phone.to_json()["pin_locked_out"].get<bool>()) << "four wrong PINs do not lock the pad yet";
    enter("0000");
    EXPECT_TRUE(phone.to_json()["pin_locked_out"].get<bool>());
    enter("1234");
    EXPECT_TRUE(locked()) << "a PIN entered during the lockout is not checked";
    // The sixth entry was made during the lockout and is not counted, so the number stays at 5.
    EXPECT_EQ(phone.to_json()["failed_pin_attempts"], 5);
}

// These tests use a phone without a PIN, so waking it leads straight to the app.
class Screen : public PhoneTest {};

TEST_F(Screen, PowerKeysMoveBetweenAwakeAndAsleep) {
    struct Case {
        int key;
        bool awake_after;
    };
    // The steps build on each other. Key 26 toggles, so two presses go to sleep and back. 224 only
    // wakes and 223 only sleeps, so repeating them changes nothing. Key 3 leaves a lit screen lit.
    const Case sequence[] = {{26, false}, {26, true}, {224, true}, {223, false}, {223, false}, {224, true}, {3, true}};
    for (const auto& step : sequence) {
        phone.apply_key(step.key);
        EXPECT_EQ(phone.awake(), step.awake_after) << "key " << step.key;
    }
    EXPECT_FALSE(phone.showing_lockscreen()) << "a phone without a PIN has no lock screen";
}

TEST_F(Screen, TouchesLeaveMarkersOnlyOnALitScreen) {
    sh("input tap 100 200");
    ASSERT_EQ(phone.touch_markers.size(), 1u);
    EXPECT_EQ(phone.touch_markers[0].x, 100);
    EXPECT_EQ(phone.touch_markers[0].y, 200);
    sh("input swipe 10 20 30 40");
    // The swipe adds two markers to the one from the tap.
    EXPECT_EQ(phone.touch_markers.size(), 3u);

    sh("input keyevent 223");
    sh("input tap 500 500");
    EXPECT_EQ(phone.touch_markers.size(), 3u);

    // The time is passed in, so the test need not wait. One nanosecond past the keep time of the
    // newest marker is also past that of the older ones, so none remain.
    phone.prune_touch_markers(phone.touch_markers.back().monotonic_ns + Phone::TOUCH_MARKER_KEEP_NS + 1);
    EXPECT_TRUE(phone.touch_markers.empty());
}

TEST_F(Screen, TextReachesTheAppWithPercentSAsSpace) {
    // %s becomes a space, giving "hello world", and key 67 then deletes the last letter.
    sh("input text 'hello%sworld'");
    sh("input keyevent 67");
    EXPECT_EQ(phone.typed_text, "hello worl");
}

TEST_F(Screen, TheDisplaySizeFollowsOverrideAndRotation) {
    EXPECT_EQ(phone.display_size(), (std::pair{1080, 2400}));
    sh("wm size 720x1600");
    EXPECT_EQ(phone.display_size(), (std::pair{720, 1600}));
    // Rotation 1 is a quarter turn, which swaps the sides of the override: 720x1600 becomes
    // 1600x720.
    sh("wm user-rotation lock 1");
    EXPECT_EQ(phone.display_size(), (std::pair{1600, 720}));
    EXPECT_NE(sh("wm size").out.find("Physical size: 1080x2400"), std::string::npos) << "physical size never rotates";

    phone.screen.rotation = 0;  // as the scrcpy server's rotate message does
    sh("settings put system screen_brightness 10");
    // Writing the brightness must not bring back the rotation 1 that wm set earlier.
    EXPECT_EQ(phone.screen.rotation, 0) << "an unrelated setting leaves the rotation alone";
}

// Typed text is UTF-8: the screen draws one character per code point
// ("Ciao àè 123" once showed as "CIAO ???? 123", a '?' per byte).
TEST(ScreenFont, DrawsOneCharacterPerCodePoint) {
    const struct {
        const char* utf8;
        const char* drawn;
    } cases[] = {
        {"Ciao \xC3\xA0\xC3\xA8 123", "Ciao ae 123"},
        {"\xC3\x87\xC3\xB1", "Cn"},
        {"\xE2\x82\xAC" "5", "?5"},     // the euro sign has no letter
        {"\xF0\x9F\x98\x80!", "?!"},     // four bytes, one character
        {"a\xC3", "a?"},                     // cut in the middle
        {"\xA0x", "?x"},                     // a stray continuation byte
    };
    for (const auto& c : cases) EXPECT_EQ(font_text(c.utf8), c.drawn) << c.utf8;
    EXPECT_EQ(text_width("\xC3\xA0", 1), text_width("a", 1));
}

}  // namespace
}  // namespace tessaro::sim::testing
