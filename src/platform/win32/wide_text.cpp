// Text conversions at the Win32 boundary: the program works in UTF-8, the
// W functions take UTF-16.
#include "platform/win32/wide_text.hpp"

#include <windows.h>

#include <vector>

namespace tessaro::platform::win32 {

std::wstring to_wide(std::string_view utf8) {
  // MultiByteToWideChar fails on a length of zero, so empty input never reaches it.
  if (utf8.empty()) return {};
  // The first call only measures and the second fills. Passing the length instead of -1 means the
  // view needs no terminator and n counts none: a two-byte "è" gives n = 1, a four-byte emoji n =
  // 2.
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string to_utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string path_to_utf8(const std::filesystem::path& path) { return to_utf8(path.native()); }

std::string error_text(unsigned long code) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in `buffer`, hence
  // the cast and the LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 as they are,
  // since no arguments are passed.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer) {
    text = to_utf8(std::wstring_view(buffer, n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  }
  if (buffer) LocalFree(buffer);
  // A code without a system message still gives a text, such as "errore 12345".
  if (text.empty()) return "errore " + std::to_string(code);
  return text + " (" + std::to_string(code) + ")";
}

std::string last_error_text() { return error_text(GetLastError()); }

std::string environment_variable(const wchar_t* name) {
  // The measured size includes the terminator and the second result does not: "abc" gives n = 4,
  // then got = 3. A got of n or more means the variable grew between the calls.
  const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::vector<wchar_t> buffer(n);
  const DWORD got = GetEnvironmentVariableW(name, buffer.data(), n);
  if (got == 0 || got >= n) return {};
  return to_utf8(std::wstring_view(buffer.data(), got));
}

}  // namespace tessaro::platform::win32
