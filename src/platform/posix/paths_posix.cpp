// POSIX answers to "where are things": HOME, /proc/self/exe, TMPDIR.
#include "platform/paths.hpp"

#include <climits>
#include <cstdlib>
#include <system_error>
#include <unistd.h>

namespace tessaro::platform {

std::filesystem::path home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  return std::filesystem::current_path();
}

std::filesystem::path executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return p;
}

std::filesystem::path resource_dir() { return executable_path().parent_path(); }

bool is_packaged() {
  std::error_code ec;
  return std::filesystem::is_regular_file(resource_dir() / "static" / "index.html", ec);
}

std::filesystem::path temp_dir() {
  std::error_code ec;
  auto p = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : p;
}

std::string host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

int current_pid() { return static_cast<int>(getpid()); }

}  // namespace tessaro::platform
