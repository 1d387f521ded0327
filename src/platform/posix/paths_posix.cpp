// POSIX answers to "where are things": HOME, /proc/self/exe, TMPDIR.
#include "platform/paths.hpp"

#include <climits>
#include <cstdlib>
#include <system_error>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tessaro::platform {

// Asks the system afresh on each call and caches nothing. The resource folder and the packaged
// check both build on the executable's link, so a failed read there carries through as an empty
// path. Failed lookups give a fallback or an empty value, though the current-folder fallback can
// still throw.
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
  // The last byte is zeroed and withheld from gethostname, so the text stays terminated even if
  // the name is cut.
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::string full_host_name() {
  const std::string name = host_name();
  if (name.empty() || name.find('.') != std::string::npos) return name;
  // The resolver's canonical name, as "hostname -f" finds it (usually from
  // /etc/hosts, so no network round trip).
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* found = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || !found) return {};
  std::string canonical = found->ai_canonname ? found->ai_canonname : "";
  freeaddrinfo(found);
  // "box" resolving to "box.lan" returns "box.lan"; resolving to plain "box" returns empty, so a
  // short name is not passed off as full.
  return canonical.find('.') != std::string::npos ? canonical : std::string();
}

int current_pid() { return static_cast<int>(getpid()); }

}  // namespace tessaro::platform
