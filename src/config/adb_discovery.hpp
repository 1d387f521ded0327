// Choice of the adb executable: the program's own or the system's copy, the
// copy that another program is already running, and a test that a copy can
// really be started. None of these fails: each answers with a value.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessaro::config {

inline constexpr std::chrono::milliseconds ADB_START_TEST_LIMIT{5000};
inline constexpr std::chrono::milliseconds RUNNING_ADB_QUERY_LIMIT{8000};

// Path of an adb executable, first hit wins: the packaged copy in the
// resources' "tools" folder, "adb" on PATH, "tools" in the installation root;
// otherwise the bare name "adb".
std::string find_bundled_adb();

// Path, as the system printed it, of a running adb.exe that is not `exclude`
// and not under the temporary folder; "" when there is none or the system
// cannot be asked (every system but Windows).
std::string find_running_adb(const std::string& exclude = "");

// True when `path` names an existing file that starts with the argument
// "version" and ends within `limit`, whatever its exit code.
bool adb_executable_works(const std::string& path, std::chrono::milliseconds limit = ADB_START_TEST_LIMIT);

// The adb_path setting made usable: a bare name is looked up on PATH, a path
// must name a file; the result must pass adb_executable_works. Absent when
// the configured value is not usable.
std::optional<std::filesystem::path> resolve_working_adb(const std::string& adb_path,
                                                         std::chrono::milliseconds limit = ADB_START_TEST_LIMIT);

// --- The pieces above, with the machine's places passed in (for tests). ---

struct AdbSearchPlaces {
  std::optional<std::filesystem::path> packaged_resources;  // set only for a packaged run
  std::filesystem::path install_root;
  std::string adb_file_name = "adb";
};

std::string find_bundled_adb_in(const AdbSearchPlaces& places);

// Picks the first qualifying line of the running-process query's output:
// it ends in "adb.exe" (any case), names an existing file, and, resolved and
// lower-cased, neither equals `exclude` nor lies under `temp_dir`.
std::string select_running_adb(const std::vector<std::string>& lines, const std::string& exclude,
                               const std::filesystem::path& temp_dir);

}  // namespace tessaro::config
