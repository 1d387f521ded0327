// Ends every process the program started (adb clients, scrcpy, viewers)
// that still runs at exit.
#pragma once

namespace tessaro::shell {

void _cleanup_children();

}  // namespace tessaro::shell
