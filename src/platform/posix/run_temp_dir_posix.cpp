// The private run folder on POSIX: mkdir 0700 (exclusive by nature), checked
// to be a real folder of ours, and a lock file held with flock for the run.
#include "platform/run_temp_dir.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <random>

#include "platform/paths.hpp"

namespace tessaro::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* LOCK_NAME = "run.lock";

std::error_code last_error() { return {errno, std::generic_category()}; }

fs::path make_run_dir() {
  const fs::path base = temp_dir();
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path dir = base / (std::string(RUN_TEMP_PREFIX) + std::to_string(current_pid()) + "-" + random_name_part());
    if (::mkdir(dir.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      throw std::system_error(last_error(), "cartella temporanea " + dir.string());
    }
    // The umask may have narrowed it further, never widened it; make it exact.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        ::chmod(dir.c_str(), 0700) != 0) {
      throw std::system_error(last_error(), "cartella temporanea " + dir.string());
    }
    // Held until the process ends; no child inherits it.
    const fs::path lock = dir / LOCK_NAME;
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      throw std::system_error(last_error(), "blocco della cartella temporanea " + lock.string());
    }
    return dir;
  }
  throw std::system_error(std::make_error_code(std::errc::file_exists), "cartella temporanea");
}

// The pid in "tessaro-run-{pid}-{random}", or 0.
int pid_in_name(const std::string& name) {
  const std::string rest = name.substr(std::string(RUN_TEMP_PREFIX).size());
  try {
    return std::stoi(rest);
  } catch (...) {
    return 0;
  }
}

bool held_by_a_running_process(const fs::path& dir, const std::string& name) {
  const fs::path lock = dir / LOCK_NAME;
  const int fd = ::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // No lock yet: a run that is just making its folder, if its pid lives.
    const int pid = pid_in_name(name);
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
  }
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return !free;
}

}  // namespace

const fs::path& run_temp_dir() {
  static std::mutex mutex;
  static fs::path dir;
  std::lock_guard lock(mutex);
  // Made again should it vanish (a cleaner of old temporary files).
  struct stat st {};
  if (dir.empty() || ::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) dir = make_run_dir();
  return dir;
}

int remove_stale_run_dirs() {
  std::error_code ec;
  int removed = 0;
  for (const auto& entry : fs::directory_iterator(temp_dir(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(RUN_TEMP_PREFIX, 0) != 0) continue;
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (held_by_a_running_process(entry.path(), name)) continue;
    std::error_code rec;
    if (fs::remove_all(entry.path(), rec) > 0 && !rec) ++removed;
  }
  return removed;
}

std::string random_name_part() {
  static std::mutex mutex;
  static std::random_device device;
  std::lock_guard lock(mutex);
  const std::uint64_t value = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

std::FILE* open_private_file(const fs::path& path, bool append, std::error_code& ec) {
  const int flags = append ? (O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC)
                           : (O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC);
  const int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) {
    ec = last_error();
    return nullptr;
  }
  // Appending to anything but a plain file (a FIFO, a device) is refused.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ec = std::make_error_code(std::errc::invalid_argument);
    ::close(fd);
    return nullptr;
  }
  std::FILE* file = ::fdopen(fd, append ? "ab" : "wb");
  if (!file) {
    ec = last_error();
    ::close(fd);
  }
  return file;
}

std::FILE* create_unique_file(const fs::path& dir, const std::string& stem, const std::string& suffix, fs::path& path,
                              std::error_code& ec) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    ec.clear();
    path = dir / (stem + "-" + random_name_part() + suffix);
    if (std::FILE* file = open_private_file(path, false, ec)) return file;
    if (ec != std::errc::file_exists) return nullptr;
  }
  return nullptr;
}

std::FILE* create_run_file(const std::string& stem, const std::string& suffix, fs::path& path, std::error_code& ec) {
  return create_unique_file(run_temp_dir(), stem, suffix, path, ec);
}

bool release_file_head(const fs::path& path, std::uintmax_t length) {
  if (length == 0) return true;
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length)) == 0;
  ::close(fd);
  return ok;
}

}  // namespace tessaro::platform
