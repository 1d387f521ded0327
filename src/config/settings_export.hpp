// The settings export file: the settings without their secrets, with the
// labels, tags, played marks and registry of phones, as one JSON object.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "config/settings.hpp"

namespace tessaro::config {

struct SettingsExport {
  // Keys: version, exported_at, settings, labels, tags, played, known.
  std::optional<nlohmann::ordered_json> content;
  std::string error;  // a store that could not be read, when content is absent
};

// Reads the stores from the configuration folder.
SettingsExport build_settings_export(const AppSettings& settings, const std::string& version,
                                     std::chrono::system_clock::time_point now);

// UTC in ISO 8601 with the offset +00:00, microseconds only when non-zero:
// "2025-03-05T09:07:02.250000+00:00", "2025-03-05T09:07:02+00:00".
std::string iso_utc(std::chrono::system_clock::time_point t);

// "tessaro-config-YYYYMMDD-HHMMSS.json" in UTC.
std::string settings_export_file_name(std::chrono::system_clock::time_point t);

}  // namespace tessaro::config
