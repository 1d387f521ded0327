// Position mapping and the effect of each control message on the phone.
#include "scrcpy/control_applier.hpp"

#include "phone/phone.hpp"

#include <fmt/format.h>

namespace tessaro::sim {

namespace {

constexpr int KEYCODE_BACK = 4;
constexpr int KEYCODE_WAKEUP = 224;

struct Mapped {
    int x, y;
};

// The real server refuses positions computed for another video size (the
// client has not seen the new frame size yet), and so does this one.
std::optional<Mapped> map_position(const Phone& phone, const control::ControlMessage& m,
                                   std::pair<int, int> video_size, std::string& note) {
    if (m.width != video_size.first || m.height != video_size.second) {
        note = fmt::format("ignored: frame {}x{} differs from video {}x{}", m.width, m.height, video_size.first,
                           video_size.second);
        return std::nullopt;
    }
    const auto [dw, dh] = phone.display_size();
    return Mapped{static_cast<int>(static_cast<long long>(m.x) * dw / m.width),
                  static_cast<int>(static_cast<long long>(m.y) * dh / m.height)};
}

}  // namespace

ControlOutcome apply_control_message(Phone& phone, const control::ControlMessage& m, std::pair<int, int> video_size) {
    using namespace control;
    ControlOutcome outcome;
    switch (m.type) {
        case TYPE_INJECT_KEYCODE:
            // A key press is one down and one up; the phone applies whole presses.
            if (m.action == KEY_ACTION_DOWN && m.repeat == 0) phone.apply_key(static_cast<int>(m.keycode));
            break;
        case TYPE_INJECT_TEXT:
            phone.apply_text(m.text);
            break;
        case TYPE_INJECT_TOUCH_EVENT:
            if (m.action > ACTION_MOVE) {
                outcome.note = "ignored: unsupported touch action";
            } else if (auto p = map_position(phone, m, video_size, outcome.note)) {
                phone.apply_touch(m.action, p->x, p->y);
            }
            break;
        case TYPE_INJECT_SCROLL_EVENT:
            if (auto p = map_position(phone, m, video_size, outcome.note)) {
                phone.apply_scroll(p->x, p->y, static_cast<float>(m.hscroll) / 32768.0f,
                                   static_cast<float>(m.vscroll) / 32768.0f);
            }
            break;
        case TYPE_BACK_OR_SCREEN_ON:
            if (m.action == KEY_ACTION_DOWN) phone.apply_key(phone.awake() ? KEYCODE_BACK : KEYCODE_WAKEUP);
            break;
        case TYPE_ROTATE_DEVICE:
            // Like the server: landscape goes back to natural, natural turns a quarter.
            phone.screen.rotation = (phone.screen.rotation % 2 == 1) ? 0 : 1;
            phone.screen_changed();
            break;
        case TYPE_START_APP: {
            std::string name = m.text;
            if (!name.empty() && (name[0] == '+' || name[0] == '?')) name.erase(0, 1);
            if (!name.empty()) {
                phone.foreground_package = name;
                phone.running_packages.insert(name);
                phone.screen_changed();
            }
            break;
        }
        case TYPE_RESET_VIDEO:
            outcome.reset_video = true;
            break;
        default:
            // Panels, clipboard, display power and HID messages leave no trace on
            // the simulated screen; the control log records them.
            break;
    }
    return outcome;
}

}  // namespace tessaro::sim
