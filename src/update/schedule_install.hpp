// `schedule_install`: writes the hand-over script for this system into the
// temporary folder and starts it detached, so that it outlives the program.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessaro::update {

// Windows: tessaro_update.bat and .vbs in the temporary folder, started
// through "wscript.exe". Elsewhere: a new "tessaro_update-{random}.sh" in this
// run's private folder, started as "bash SCRIPT" in a new session. True once the hand-over runs; false with `error` set when a file
// could not be written or the start failed.
bool schedule_install(const std::filesystem::path& installer, const std::vector<std::string>& silent_args,
                      const std::optional<std::filesystem::path>& restart_path, std::optional<int> old_pid,
                      std::string& error);

}  // namespace tessaro::update
