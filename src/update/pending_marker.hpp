// The pending-update marker "update_pending.json" in CONFIG_DIR: written
// just before the hand-over with the version being installed, read and
// deleted by the first result request after the restart.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace tessaro::update {

inline constexpr const char* PENDING_MARKER_NAME = "update_pending.json";

// Creates the folder when needed. False on failure (which the apply route
// ignores).
bool write_pending_marker(const std::filesystem::path& config_dir, const std::string& version);

// {"pending": false}, or {"pending": true, "success", "expected",
// "current"} after deleting the marker.
nlohmann::ordered_json take_update_result(const std::filesystem::path& config_dir,
                                          const std::string& current_version);

}  // namespace tessaro::update
