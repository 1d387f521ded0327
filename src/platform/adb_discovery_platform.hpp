// What the adb lookup needs to know from the operating system: the name of
// the adb file, the developer build's root, and how to list running adb
// processes (Windows only).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessaro::platform {

// The file name of the adb executable in a "tools" folder: "adb.exe" on
// Windows, "adb" elsewhere.
const char* adb_file_name();

// The installation root of an unpackaged (developer) run: the folder whose
// "tools" subfolder holds the outside programs, i.e. the source tree.
std::filesystem::path install_root();

// The command line that prints the executable path of every running process
// named adb.exe, one per line (PowerShell's Get-CimInstance on Windows).
// Absent on systems where no such query exists: there the caller starts
// nothing and concludes that no foreign adb runs.
std::optional<std::vector<std::string>> running_adb_query_command();

}  // namespace tessaro::platform
