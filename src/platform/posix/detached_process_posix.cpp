// Detached start on POSIX: a double fork, so the program is no child of
// ours and is reparented to init; a new session, so no signal or group kill
// of ours reaches it; every descriptor closed but the null device on 0-2.
#include "platform/detached_process.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace tessaro::platform {

bool start_detached(const std::vector<std::string>& argv, std::string& error) {
  if (argv.empty()) {
    error = "nessun programma";
    return false;
  }
  // Everything the children touch is prepared here: between fork and exec
  // only async-signal-safe calls are allowed.
  std::vector<std::string> args = argv;
  std::vector<char*> pointers;
  for (auto& a : args) pointers.push_back(a.data());
  pointers.push_back(nullptr);

  int report[2];  // the grandchild's exec errno, or EOF once exec succeeded
  if (pipe2(report, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  const pid_t middle = fork();
  if (middle < 0) {
    error = std::string("fork: ") + std::strerror(errno);
    close(report[0]);
    close(report[1]);
    return false;
  }
  if (middle == 0) {
    setsid();
    const pid_t worker = fork();
    if (worker != 0) _exit(worker < 0 ? 1 : 0);
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
    }
    // Every other descriptor closes at exec (the report pipe included).
    syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execvp(pointers[0], pointers.data());
    const int code = errno;
    (void)!write(report[1], &code, sizeof code);
    _exit(127);
  }
  close(report[1]);
  int status = 0;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int code = 0;
  ssize_t got;
  do {
    got = read(report[0], &code, sizeof code);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error = "fork del processo staccato non riuscito";
    return false;
  }
  if (got == static_cast<ssize_t>(sizeof code)) {
    error = argv[0] + ": " + std::strerror(code);
    return false;
  }
  return true;
}

bool running_on_windows() { return false; }

}  // namespace tessaro::platform
