// The last word on an error that nothing caught: it goes to the central log
// and the run log is closed before the process ends with status 1.
#pragma once

namespace tessaro::shell {

void install_crash_hook();

}  // namespace tessaro::shell
