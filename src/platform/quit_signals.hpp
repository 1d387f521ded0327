// The ways the system asks the program to quit: Ctrl+C, SIGTERM and the
// closed terminal (SIGHUP) on POSIX; Ctrl+C, Ctrl+Break and the console's
// close, logoff and shutdown events on Windows. All of them take the same
// orderly shutdown.
#pragma once

namespace tessaro::platform {

// Calls `on_quit` (from a signal handler or the console's handler thread:
// it must only set an atomic flag) whenever one of them arrives. On POSIX a
// broken pipe no longer ends the program (writes fail with EPIPE instead).
// Where the system ends the process once the handler returns (the Windows
// console close), the handler waits for the shutdown to end the process.
void install_quit_handlers(void (*on_quit)());

// Asks for the same orderly shutdown from inside the program (the update
// hand-over). False when no handler is installed.
bool request_quit();

}  // namespace tessaro::platform
