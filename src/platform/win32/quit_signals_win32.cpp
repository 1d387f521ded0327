// Windows quit requests: Ctrl+C and Ctrl+Break, and the console window's
// close, logoff and shutdown events, which end the process as soon as the
// handler returns; so for those the handler waits for the shutdown, which
// ends the process itself.
#include "platform/quit_signals.hpp"

#include <windows.h>

#include <csignal>

namespace tessaro::platform {

namespace {

void (*g_on_quit)() = nullptr;

// The system allows a few seconds after a close event (about 5) and ends
// the process then anyway; the wait covers at least that.
constexpr DWORD CLOSE_WAIT_MS = 20000;

BOOL WINAPI console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      if (g_on_quit) g_on_quit();
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (g_on_quit) g_on_quit();
      ::Sleep(CLOSE_WAIT_MS);
      return TRUE;
    default:
      return FALSE;
  }
}

extern "C" void quit_signal(int) {
  if (g_on_quit) g_on_quit();
}

}  // namespace

void install_quit_handlers(void (*on_quit)()) {
  g_on_quit = on_quit;
  std::signal(SIGINT, quit_signal);
  std::signal(SIGTERM, quit_signal);
  ::SetConsoleCtrlHandler(console_event, TRUE);
}

bool request_quit() {
  if (!g_on_quit) return false;
  g_on_quit();
  return true;
}

}  // namespace tessaro::platform
