// UTF-8 <-> UTF-16 for the Win32 API, and the text of a Win32 error code.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tessaro::platform::win32 {

std::wstring to_wide(std::string_view utf8);
std::string to_utf8(std::wstring_view wide);
std::string path_to_utf8(const std::filesystem::path& path);

// "<system message> (<code>)", e.g. "Accesso negato. (5)".
std::string error_text(unsigned long code);
// error_text(GetLastError()).
std::string last_error_text();

// A variable of this process's environment as UTF-8; empty when unset.
std::string environment_variable(const wchar_t* name);

}  // namespace tessaro::platform::win32
