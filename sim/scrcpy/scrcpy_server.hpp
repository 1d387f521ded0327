// The simulated scrcpy server: what `app_process / com.genymobile.scrcpy.Server
// 4.1 key=value...` starts on a simulated phone (video and control sockets on
// localabstract:scrcpy_{scid}).
#pragma once

namespace tessaro::sim {

class Phone;

// Points the phone's scrcpy_launcher hook at the simulated server.
void install_scrcpy(Phone& phone);

}  // namespace tessaro::sim
