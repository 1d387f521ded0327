// The hand-over scripts that outlive the program: they wait for it to end
// (Windows), install or copy the download, start the program again and
// delete the download and themselves. Texts are built by pure functions
// (tested line by line) and written by the _make_* functions.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessaro::update {

inline constexpr const char* WINDOWS_BAT_NAME = "tessaro_update.bat";
inline constexpr const char* WINDOWS_VBS_NAME = "tessaro_update.vbs";

// Paths enter the scripts in double quotes. A path with a character that
// the quotes do not protect ('"' and '%' for cmd; '"', '$', '`' and '\'
// for bash; line breaks for both) is refused: false, with `error` set.
bool path_fits_windows_script(const std::string& path, std::string& error);
bool path_fits_shell_script(const std::string& path, std::string& error);

// The batch file's lines, without line ends.
std::vector<std::string> windows_bat_lines(const std::string& installer, const std::vector<std::string>& silent_args,
                                           const std::optional<std::string>& restart_path,
                                           std::optional<int> old_pid);
// The .vbs file's one line, which starts the batch file hidden.
std::string windows_vbs_line(const std::string& bat_path);
// The shell script's lines, without line ends: wait for `old_pid` to end
// (30 s, then kill it), run the installer with bash, delete the download,
// its resume record and the script, and become the restarted program.
std::vector<std::string> linux_sh_lines(const std::string& installer, const std::optional<std::string>& restart_path,
                                        std::optional<int> old_pid);

// Lines joined with `line_end` after each, as UTF-8 text.
std::string join_lines(const std::vector<std::string>& lines, const char* line_end);

// Write the scripts into `folder`; the path written, or nullopt with
// `error` set. The Windows scripts keep their fixed names in the user's own
// temporary folder (they run after the program has ended); the shell script
// is a new file "tessaro_update-{random}.sh", created exclusively.
std::optional<std::filesystem::path> _make_windows_bat(const std::filesystem::path& folder,
                                                       const std::string& installer,
                                                       const std::vector<std::string>& silent_args,
                                                       const std::optional<std::string>& restart_path,
                                                       std::optional<int> old_pid, std::string& error);
std::optional<std::filesystem::path> _make_windows_vbs(const std::filesystem::path& folder,
                                                       const std::filesystem::path& bat, std::string& error);
std::optional<std::filesystem::path> _make_linux_sh(const std::filesystem::path& folder,
                                                    const std::string& installer,
                                                    const std::optional<std::string>& restart_path,
                                                    std::optional<int> old_pid, std::string& error);

}  // namespace tessaro::update
