/*
 * Carries the version being installed across the restart in a small JSON file, which
 * take_update_result then compares with the version now running.
 */
#include "update/pending_marker.hpp"

#include <fstream>
#include <sstream>

namespace tessaro::update {

namespace fs = std::filesystem;

bool write_pending_marker(const fs::path& config_dir, const std::string& version) {
  std::error_code ec;
  // A folder that could not be created shows up as a failed open below, so this error is not
  // tested separately.
  fs::create_directories(config_dir, ec);
  std::ofstream out(config_dir / PENDING_MARKER_NAME, std::ios::binary | std::ios::trunc);
  out << nlohmann::ordered_json{{"version", version}}.dump();
  // Closing flushes the buffer, so a late write error is in the stream's state before it is
  // tested.
  out.close();
  return static_cast<bool>(out);
}

nlohmann::ordered_json take_update_result(const fs::path& config_dir, const std::string& current_version) {
  const fs::path marker = config_dir / PENDING_MARKER_NAME;
  std::error_code ec;
  if (!fs::exists(marker, ec)) return {{"pending", false}};
  std::optional<std::string> expected;
  {
    // This scope closes the stream before the removal, since Windows normally refuses to delete an
    // open file.
    std::ifstream in(marker, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    try {
      auto object = nlohmann::json::parse(text.str());
      if (object.is_object() && object.contains("version") && object["version"].is_string()) {
        expected = object["version"].get<std::string>();
      }
    } catch (const std::exception&) {
      // An unreadable marker still reports the restart, with no version.
    }
  }
  fs::remove(marker, ec);
  return {{"pending", true},
          {"success", expected.has_value() && *expected == current_version},
          {"expected", expected ? nlohmann::ordered_json(*expected) : nlohmann::ordered_json(nullptr)},
          {"current", current_version}};
}

}  // namespace tessaro::update
