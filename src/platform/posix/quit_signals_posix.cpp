// POSIX quit signals: SIGINT, SIGTERM and SIGHUP all request the shutdown.
#include "platform/quit_signals.hpp"

#include <csignal>
#include <initializer_list>

namespace tessaro::platform {

namespace {

void (*g_on_quit)() = nullptr;

extern "C" void quit_signal(int) {
  if (g_on_quit) g_on_quit();
}

}  // namespace

void install_quit_handlers(void (*on_quit)()) {
  g_on_quit = on_quit;
  struct sigaction action {};
  action.sa_handler = quit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);
  // A closed terminal or a reader that went away must not end the program
  // in the middle of a write.
  ::signal(SIGPIPE, SIG_IGN);
}

bool request_quit() {
  if (!g_on_quit) return false;
  g_on_quit();
  return true;
}

}  // namespace tessaro::platform
