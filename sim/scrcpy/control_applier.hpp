// Applies decoded control messages to the phone the way the scrcpy server
// injects them: positions map from the client's frame to the display, and a
// position given for another frame size than the current video is ignored.
#pragma once

#include "scrcpy/control_message.hpp"

#include <string>
#include <utility>

namespace tessaro::sim {

class Phone;

struct ControlOutcome {
    std::string note;          // empty when applied, else why not (for the control log)
    bool reset_video = false;  // the client asked for a new IDR
};

ControlOutcome apply_control_message(Phone& phone, const control::ControlMessage& message,
                                     std::pair<int, int> video_size);

}  // namespace tessaro::sim
