// Windows side of the adb lookup: "adb.exe", the executable's folder as the
// root of an unpackaged run, and PowerShell's list of running adb.exe files.
#include "platform/adb_discovery_platform.hpp"

#include "platform/paths.hpp"

namespace tessaro::platform {

const char* adb_file_name() { return "adb.exe"; }

std::filesystem::path install_root() { return resource_dir(); }

std::optional<std::vector<std::string>> running_adb_query_command() {
  return std::vector<std::string>{
      "powershell", "-NoProfile", "-Command",
      "Get-CimInstance Win32_Process -Filter \"Name='adb.exe'\" | Select-Object -ExpandProperty ExecutablePath"};
}

}  // namespace tessaro::platform
