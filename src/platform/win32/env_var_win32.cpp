// Windows: GetEnvironmentVariableW, converted to UTF-8.
#include "platform/env_var.hpp"

#include <windows.h>

#include <vector>

#include "platform/win32/wide_text.hpp"

namespace tessaro::platform {

std::optional<std::string> env_var(std::string_view name) {
  const std::wstring key = win32::to_wide(name);
  // The value may change between the two calls (another thread): retry
  // until the buffer was large enough.
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD needed = GetEnvironmentVariableW(key.c_str(), nullptr, 0);
    if (needed == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    std::vector<wchar_t> buffer(needed);
    SetLastError(ERROR_SUCCESS);
    const DWORD got = GetEnvironmentVariableW(key.c_str(), buffer.data(), needed);
    if (got == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (got < needed) return win32::to_utf8(std::wstring_view(buffer.data(), got));
  }
}

}  // namespace tessaro::platform
