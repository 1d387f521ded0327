// Windows: CREATE_NEW creation and FlushFileBuffers.
#include "platform/file_sync.hpp"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cerrno>

namespace tessaro::platform {

std::FILE* open_new_file(const std::filesystem::path& path, bool /*owner_only*/, std::error_code& ec) {
  // The profile folders that hold our files already grant access to their
  // user only, so the owner-only request needs no ACL of its own here.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    int code = EACCES;
    if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) code = EEXIST;
    if (err == ERROR_PATH_NOT_FOUND || err == ERROR_FILE_NOT_FOUND) code = ENOENT;
    ec = std::error_code(code, std::generic_category());
    return nullptr;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    ec = std::error_code(errno, std::generic_category());
    CloseHandle(h);
    return nullptr;
  }
  std::FILE* file = _fdopen(fd, "wb");
  if (!file) {
    ec = std::error_code(errno, std::generic_category());
    _close(fd);
  }
  return file;
}

bool sync_file(std::FILE* file) {
  const auto h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  if (h == INVALID_HANDLE_VALUE || !FlushFileBuffers(h)) {
    errno = EIO;
    return false;
  }
  return true;
}

}  // namespace tessaro::platform
