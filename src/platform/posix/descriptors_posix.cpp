// POSIX descriptors: FD_CLOEXEC and RLIMIT_NOFILE.
#include "platform/descriptors.hpp"

#include <fcntl.h>
#include <sys/resource.h>

namespace tessaro::platform {

// Works by read, then write: F_SETFD replaces the whole flag set, so the bit is added to the flags
// just read. A failed F_GETFD returns -1 and ends the work here.
void set_close_on_exec(std::uintptr_t native_handle) {
  const int fd = static_cast<int>(native_handle);
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

std::uint64_t raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // With soft 1024 and hard 4096 this returns 4096, or still 1024 when the system refuses.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace tessaro::platform
