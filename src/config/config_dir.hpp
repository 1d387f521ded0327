// The per-user configuration directory (~/.tessaro) and the names of the
// files the program keeps there.
#pragma once

#include <filesystem>

namespace tessaro::config {

inline constexpr const char* CONFIG_FILE_NAME = "config.json";
inline constexpr const char* LOGS_DIR_NAME = "logs";

// `CONFIG_DIR`: the folder ".tessaro" in the user's home folder. Resolved at
// each call from the home folder, so that tests can point HOME elsewhere.
std::filesystem::path config_dir();

}  // namespace tessaro::config
