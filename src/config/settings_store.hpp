// Loading and saving the settings file "config.json" in the configuration
// directory, with the start-up corrections that every load applies.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "config/settings.hpp"

namespace tessaro::config {

struct SettingsLoadResult {
  std::optional<AppSettings> settings;
  std::string error;  // why loading failed, when settings is absent
};

struct SettingsSaveResult {
  bool ok = false;
  std::string error;
  explicit operator bool() const { return ok; }
};

// Path of "config.json" in config_dir().
std::filesystem::path settings_file_path();

// Builds the record from "config.json" (when present) and the TESSARO_
// environment (which wins over the file), fills in defaults, chooses the adb
// executable, widens a loopback host, migrates old video presets, switches
// the software encoder off, makes up an access token on first run, and
// writes the result back. A file that cannot be read, is not a JSON object or
// holds an invalid value fails the load without writing anything; so does a
// failure to create the folder or write the file.
SettingsLoadResult load_settings();

// Writes the whole record over "config.json", atomically (temporary file and
// rename) and readable by the user alone: it holds the ledger token.
SettingsSaveResult save_settings(const AppSettings& settings);

}  // namespace tessaro::config
