// Windows side of the adb lookup: "adb.exe", the executable's folder as the
// root of an unpackaged run, and PowerShell's list of running adb.exe files.
#include "platform/adb_discovery_platform.hpp"

#include "platform/paths.hpp"

namespace tessaro::platform {

const char* adb_file_name() { return "adb.exe"; }

std::filesystem::path install_root() { return resource_dir(); }

std::optional<std::vector<std::string>> running_adb_query_command() {
  // Redirected, PowerShell writes in the console's OEM code page, which
  // cannot hold every letter of a path (C:\Users\Łukasz under code page 850):
  // it is told to write UTF-8, without a byte order mark, before the query.
  return std::vector<std::string>{
      "powershell", "-NoProfile", "-Command",
      "[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false; "
      "Get-CimInstance Win32_Process -Filter \"Name='adb.exe'\" | Select-Object -ExpandProperty ExecutablePath"};
}

}  // namespace tessaro::platform
