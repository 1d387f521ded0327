// Input applied to a phone's screen: power keys, the PIN lock screen,
// touches (with their on-screen markers), typed text and navigation keys.
#include "phone/phone.hpp"

#include <cstdlib>

namespace tessaro::sim {

namespace {

// Turns key, touch, text and scroll events into changes of the phone's screen state. The handlers
// look first at whether the screen is awake and, where it matters, whether it is locked, so the
// same digit key feeds the PIN entry or the typed text depending on that state. Unlocking needs
// its steps in order: wake the screen, swipe up to open the PIN pad, enter the digits, press
// Enter. An event that is accepted ends in screen_changed().
constexpr int KEY_HOME = 3;
constexpr int KEY_BACK = 4;
constexpr int KEY_0 = 7;
constexpr int KEY_9 = 16;
constexpr int KEY_POWER = 26;
constexpr int KEY_ENTER = 66;
constexpr int KEY_DEL = 67;
constexpr int KEY_MENU = 82;
constexpr int KEY_APP_SWITCH = 187;
constexpr int KEY_SLEEP = 223;
constexpr int KEY_WAKEUP = 224;
constexpr const char* LAUNCHER = "com.sec.android.app.launcher";
constexpr int PIN_ATTEMPTS_BEFORE_LOCKOUT = 5;
constexpr std::int64_t PIN_LOCKOUT_NS = 30'000'000'000;

}  // namespace

void Phone::apply_key(int keycode) {
    // Taken before the switch changes wakefulness, so the code below can tell a change of power
    // state from a key pressed on a lit screen.
    const bool was_awake = awake();
    switch (keycode) {
    case KEY_POWER:
        if (was_awake) {
            screen.wakefulness = Wakefulness::Asleep;
        } else {
            screen.wakefulness = Wakefulness::Awake;
        }
        break;
    case KEY_SLEEP:
        screen.wakefulness = Wakefulness::Asleep;
        break;
    case KEY_WAKEUP:
    case KEY_MENU:
        screen.wakefulness = Wakefulness::Awake;
        break;
    default:
        break;
    }
    if (was_awake && !awake()) {
        // Going to sleep arms the keyguard; the PIN pad starts over next time.
        screen.locked = !profile.pin.empty();
        screen.swiped_up = false;
        screen.pin_entry.clear();
        // Forgets a finger that was down when the screen went dark, so its later lift cannot count
        // as a swipe.
        touch_down_.reset();
        log_event('I', "PowerManagerService", "Going to sleep due to power_button");
    } else if (!was_awake && awake()) {
        log_event('I', "PowerManagerService", "Waking up from Asleep");
    }
    // The key that wakes the phone or puts it to sleep stops here, as does any key on a dark
    // screen, so it cannot also type or navigate.
    if (!was_awake || !awake()) {
        screen_changed();
        return;
    }
    if (screen.locked) {
        if (!screen.swiped_up) return;  // keys do nothing on the bare lock screen
        if (keycode >= KEY_0 && keycode <= KEY_9) {
            // KEY_0 is 7, so keycode 9 gives '0' + 9 - 7, the character '2'.
            screen.pin_entry += static_cast<char>('0' + keycode - KEY_0);
        } else if (keycode == KEY_DEL) {
            if (!screen.pin_entry.empty()) screen.pin_entry.pop_back();
        } else if (keycode == KEY_ENTER) {
            const std::int64_t now = monotonic_ns();
            // An Enter during the lockout is neither compared nor counted, so even the right PIN
            // is refused until the time has passed.
            if (now < screen.pin_lockout_until_ns) {
                log_event('W', "KeyguardViewMediator", "PIN entry locked out");
            } else if (screen.pin_entry == profile.pin) {
                screen.locked = false;
                screen.swiped_up = false;
                screen.failed_pin_attempts = 0;
                log_event('I', "KeyguardViewMediator", "Keyguard unlocked");
            } else {
                log_event('W', "KeyguardViewMediator", "Wrong PIN entered");
                // A lockout does not reset the count, so the modulo locks again at the 10th and
                // 15th wrong PIN; a correct PIN sets it back to 0.
                if (++screen.failed_pin_attempts % PIN_ATTEMPTS_BEFORE_LOCKOUT == 0) {
                    screen.pin_lockout_until_ns = now + PIN_LOCKOUT_NS;
                    log_event('W', "KeyguardViewMediator", "Too many PIN attempts: locked out for 30 s");
                }
            }
            screen.pin_entry.clear();
        } else if (keycode == KEY_BACK) {
            screen.swiped_up = false;
            screen.pin_entry.clear();
        }
        screen_changed();
        return;
    }
    switch (keycode) {
    case KEY_HOME:
        foreground_package = LAUNCHER;
        break;
    case KEY_BACK:
        if (foreground_package != LAUNCHER) foreground_package = LAUNCHER;
        break;
    case KEY_APP_SWITCH:
        foreground_package = "com.android.systemui";
        break;
    case KEY_DEL:
        if (!typed_text.empty()) typed_text.pop_back();
        break;
    case KEY_ENTER:
        typed_text += '\n';
        break;
    default:
        if (keycode >= KEY_0 && keycode <= KEY_9) typed_text += static_cast<char>('0' + keycode - KEY_0);
        break;
    }
    screen_changed();
}

void Phone::apply_touch(int action, int x, int y) {
    if (!awake()) return;  // a dark screen takes no touches
    const std::int64_t now = monotonic_ns();
    prune_touch_markers(now);
    if (action == 0) {
        touch_down_ = std::pair{x, y};
        touch_markers.push_back({x, y, now});
    } else if (action == 1) {
        if (touch_down_) {
            auto [x0, y0] = *touch_down_;
            touch_down_.reset();
            // A lift at the point of the press is a tap and adds no second marker.
            if (x0 != x || y0 != y) {
                touch_markers.push_back({x, y, now});
                // An upward stroke over a quarter of the screen opens the PIN pad.
                const int height = display_size().second;
                // On a screen 2400 high the finger must rise by more than 600: y 2000 to 1300 is
                // 700, which passes if it also moved sideways by less than 700.
                if (screen.locked && y0 - y > height / 4 && std::abs(x - x0) < y0 - y) {
                    screen.swiped_up = true;
                    screen.pin_entry.clear();
                }
            }
        }
    }
    screen_changed();
}

void Phone::apply_tap(int x, int y) {
    apply_touch(0, x, y);
    apply_touch(1, x, y);
}

void Phone::apply_swipe(int x1, int y1, int x2, int y2) {
    apply_touch(0, x1, y1);
    // The move leaves no marker and keeps the press point, against which the lift is then
    // measured.
    apply_touch(2, x2, y2);
    apply_touch(1, x2, y2);
}

void Phone::apply_text(std::string_view text) {
    if (!awake()) return;
    if (screen.locked) {
        if (!screen.swiped_up) return;
        // The PIN pad takes digits only.
        for (char c : text)
            if (c >= '0' && c <= '9') screen.pin_entry += c;
    } else {
        typed_text += text;
        // Keeps the newest 4096 bytes: a text of 4100 loses its first 4.
        if (typed_text.size() > 4096) typed_text.erase(0, typed_text.size() - 4096);
    }
    screen_changed();
}

void Phone::apply_scroll(int x, int y, float hscroll, float vscroll) {
    if (!awake()) return;
    (void)hscroll;
    (void)vscroll;
    const std::int64_t now = monotonic_ns();
    prune_touch_markers(now);
    touch_markers.push_back({x, y, now});
    screen_changed();
}

// Runs before a new marker is added, so old touches do not pile up in the list.
void Phone::prune_touch_markers(std::int64_t now_ns) {
    std::erase_if(touch_markers, [&](const TouchMarker& m) { return now_ns - m.monotonic_ns > TOUCH_MARKER_KEEP_NS; });
}

}  // namespace tessaro::sim
