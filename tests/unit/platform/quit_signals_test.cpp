// Every way the system asks us to quit reaches the one callback, and a
// broken pipe no longer ends the program (POSIX).
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <unistd.h>

#include "platform/quit_signals.hpp"

namespace {

std::atomic<int> g_requests{0};
void count_request() { g_requests.fetch_add(1); }

TEST(QuitSignals, InterruptTerminateAndHangUpAllRequestTheShutdown) {
  tessaro::platform::install_quit_handlers(count_request);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    const int before = g_requests.load();
    ASSERT_EQ(raise(sig), 0);
    EXPECT_EQ(g_requests.load(), before + 1) << "signal " << sig;
  }
  // A reader that went away makes the write fail instead of killing us.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  errno = 0;
  EXPECT_EQ(write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(fds[1]);
}

}  // namespace
