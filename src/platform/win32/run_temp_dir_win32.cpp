// The private run folder on Windows: made in the user's own temporary
// folder (whose ACL admits that user only), with a lock file held open
// without sharing for the run; files opened without following reparse points.
#include "platform/run_temp_dir.hpp"

#include <windows.h>
#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>
#include <winioctl.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "platform/paths.hpp"

namespace tessaro::platform {

namespace fs = std::filesystem;

namespace {

constexpr const wchar_t* LOCK_NAME = L"run.lock";

std::error_code error_of(DWORD err) {
  int code = EACCES;
  if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) code = EEXIST;
  if (err == ERROR_PATH_NOT_FOUND || err == ERROR_FILE_NOT_FOUND) code = ENOENT;
  if (err == ERROR_DISK_FULL || err == ERROR_HANDLE_DISK_FULL) code = ENOSPC;
  return {code, std::generic_category()};
}

fs::path make_run_dir() {
  const fs::path base = temp_dir();
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path dir = base / (std::string(RUN_TEMP_PREFIX) + std::to_string(current_pid()) + "-" + random_name_part());
    if (!CreateDirectoryW(dir.c_str(), nullptr)) {
      if (GetLastError() == ERROR_ALREADY_EXISTS) continue;
      throw std::system_error(error_of(GetLastError()), "cartella temporanea");
    }
    // Held open, unshared, until the process ends; not inherited.
    HANDLE lock = CreateFileW((dir / LOCK_NAME).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (lock == INVALID_HANDLE_VALUE) throw std::system_error(error_of(GetLastError()), "blocco temporaneo");
    return dir;
  }
  throw std::system_error(std::make_error_code(std::errc::file_exists), "cartella temporanea");
}

bool held_by_a_running_process(const fs::path& dir) {
  HANDLE lock = CreateFileW((dir / LOCK_NAME).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (lock == INVALID_HANDLE_VALUE) {
    // A sharing violation: its run holds it. No lock file: a run that is
    // just making its folder; left for a later start.
    return true;
  }
  CloseHandle(lock);
  return false;
}

}  // namespace

const fs::path& run_temp_dir() {
  static std::mutex mutex;
  static fs::path dir;
  std::lock_guard guard(mutex);
  // Made again should it vanish (a cleaner of old temporary files).
  std::error_code ec;
  if (dir.empty() || !fs::is_directory(fs::symlink_status(dir, ec))) dir = make_run_dir();
  return dir;
}

int remove_stale_run_dirs() {
  std::error_code ec;
  int removed = 0;
  for (const auto& entry : fs::directory_iterator(temp_dir(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(RUN_TEMP_PREFIX, 0) != 0) continue;
    std::error_code sec;
    if (!fs::is_directory(fs::symlink_status(entry.path(), sec))) continue;
    if (held_by_a_running_process(entry.path())) continue;
    std::error_code rec;
    if (fs::remove_all(entry.path(), rec) > 0 && !rec) ++removed;
  }
  return removed;
}

std::string random_name_part() {
  unsigned char bytes[8] = {};
  BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

std::FILE* open_private_file(const fs::path& path, bool append, std::error_code& ec) {
  HANDLE h = CreateFileW(path.c_str(), append ? FILE_APPEND_DATA : GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                         append ? OPEN_EXISTING : CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    ec = error_of(GetLastError());
    return nullptr;
  }
  // A reparse point (a link) at the name is refused, not written through.
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    CloseHandle(h);
    ec = std::make_error_code(std::errc::invalid_argument);
    return nullptr;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), (append ? _O_APPEND : 0) | _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    ec = std::error_code(errno, std::generic_category());
    CloseHandle(h);
    return nullptr;
  }
  std::FILE* file = _fdopen(fd, append ? "ab" : "wb");
  if (!file) {
    ec = std::error_code(errno, std::generic_category());
    _close(fd);
  }
  return file;
}

std::FILE* create_unique_file(const fs::path& dir, const std::string& stem, const std::string& suffix, fs::path& path,
                              std::error_code& ec) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    ec.clear();
    path = dir / fs::path(stem + "-" + random_name_part() + suffix);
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
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD returned = 0;
  bool ok = DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr) != 0;
  if (ok) {
    FILE_ZERO_DATA_INFORMATION zero{};
    zero.FileOffset.QuadPart = 0;
    zero.BeyondFinalZero.QuadPart = static_cast<LONGLONG>(length);
    ok = DeviceIoControl(h, FSCTL_SET_ZERO_DATA, &zero, sizeof zero, nullptr, 0, &returned, nullptr) != 0;
  }
  CloseHandle(h);
  return ok;
}

}  // namespace tessaro::platform
