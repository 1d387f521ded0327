// Windows answers to "where are things": USERPROFILE, the module file name,
// GetTempPathW, the DNS host name.
#include "platform/paths.hpp"

#include <windows.h>

#include <system_error>
#include <vector>

#include "platform/win32/wide_text.hpp"

namespace tessaro::platform {

// Tries USERPROFILE, then HOMEDRIVE with HOMEPATH, then the current directory. The result is empty
// if even that cannot be read.
std::filesystem::path home_dir() {
  if (auto profile = win32::environment_variable(L"USERPROFILE"); !profile.empty()) {
    return std::filesystem::path(win32::to_wide(profile));
  }
  const auto drive = win32::environment_variable(L"HOMEDRIVE");
  const auto path = win32::environment_variable(L"HOMEPATH");
  // Both are needed, as HOMEPATH carries no drive: "C:" and "\Users\x" make one path.
  if (!drive.empty() && !path.empty()) return std::filesystem::path(win32::to_wide(drive + path));
  std::error_code ec;
  return std::filesystem::current_path(ec);
}

std::filesystem::path executable_path() {
  // MAX_PATH is not a limit on long-path systems: grow until it fits.
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    // A name that does not fit is cut and the full buffer size returned, so only a smaller n is a
    // complete path. Otherwise the buffer doubles, 260 to 520 and so on.
    if (n < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), n));
    buffer.resize(buffer.size() * 2);
  }
}

// Empty when the module name could not be read.
std::filesystem::path resource_dir() { return executable_path().parent_path(); }

bool is_packaged() {
  std::error_code ec;
  // The error_code overload turns a failed lookup into false instead of an exception.
  return std::filesystem::is_regular_file(resource_dir() / "static" / "index.html", ec);
}

std::filesystem::path temp_dir() {
  std::error_code ec;
  auto p = std::filesystem::temp_directory_path(ec);
  if (!ec) return p;
  wchar_t buffer[MAX_PATH + 1] = {};
  const DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
  // A result above MAX_PATH is the size needed, not a length written, so the buffer is not used.
  if (n > 0 && n <= MAX_PATH) return std::filesystem::path(std::wstring(buffer, n));
  return std::filesystem::path(L"C:\\Windows\\Temp");
}

std::string host_name() {
  // The first call only reports the size including the null; the second leaves the length without
  // it. For "pc1" that is 4, then 3.
  DWORD size = 0;
  GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
  if (size == 0) return {};
  std::vector<wchar_t> buffer(size);
  if (!GetComputerNameExW(ComputerNameDnsHostname, buffer.data(), &size)) return {};
  return win32::to_utf8(std::wstring_view(buffer.data(), size));
}

// Same two calls as host_name, but with the DNS domain included where one is set.
std::string full_host_name() {
  DWORD size = 0;
  GetComputerNameExW(ComputerNameDnsFullyQualified, nullptr, &size);
  if (size == 0) return {};
  std::vector<wchar_t> buffer(size);
  if (!GetComputerNameExW(ComputerNameDnsFullyQualified, buffer.data(), &size)) return {};
  return win32::to_utf8(std::wstring_view(buffer.data(), size));
}

int current_pid() { return static_cast<int>(GetCurrentProcessId()); }

}  // namespace tessaro::platform
