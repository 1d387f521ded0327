// Loading and saving "config.json".
#include "config/settings_store.hpp"

#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/adb_discovery.hpp"
#include "config/config_dir.hpp"
#include "config/settings_corrections.hpp"
#include "config/settings_env.hpp"
#include "core/json_text.hpp"

namespace tessaro::config {

namespace fs = std::filesystem;

namespace {

// 128 random bits as 32 lowercase hex digits.
std::string make_access_token() {
  std::random_device rd;
  std::string token;
  for (int i = 0; i < 4; ++i) token += fmt::format("{:08x}", static_cast<std::uint32_t>(rd()));
  return token;
}

bool ensure_config_dir(std::string& error) {
  std::error_code ec;
  const fs::path dir = config_dir();
  fs::create_directories(dir, ec);
  if (ec) {
    error = fmt::format("impossibile creare la cartella {}: {}", dir.string(), ec.message());
    return false;
  }
  return true;
}

// The file's members, or an empty object when there is no file.
std::optional<nlohmann::json> read_settings_file(const fs::path& path, std::string& error) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return nlohmann::json::object();
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) {
    error = fmt::format("impossibile leggere {}", path.string());
    return std::nullopt;
  }
  std::stringstream text;
  text << in.rdbuf();
  try {
    auto parsed = nlohmann::json::parse(text.str());
    if (!parsed.is_object()) {
      error = fmt::format("{} non contiene un oggetto JSON", path.string());
      return std::nullopt;
    }
    return parsed;
  } catch (const nlohmann::json::exception& e) {
    error = fmt::format("{} non è un JSON valido: {}", path.string(), e.what());
    return std::nullopt;
  }
}

// The configured adb if it works; else the lookup's choice. Then an adb that
// another program already runs wins: two adb versions would keep replacing
// each other's server and make the USB phones drop out.
void choose_adb(AppSettings& settings) {
  if (!resolve_working_adb(settings.adb_path)) settings.adb_path = find_bundled_adb();
  const std::string running = find_running_adb(settings.adb_path);
  if (!running.empty() && adb_executable_works(running)) settings.adb_path = running;
}

}  // namespace

fs::path settings_file_path() { return config_dir() / CONFIG_FILE_NAME; }

SettingsLoadResult load_settings() {
  std::string error;
  if (!ensure_config_dir(error)) return {std::nullopt, error};

  // Loaded once at start, before the first save: a crash's half-written
  // temporaries beside the file can go.
  core::remove_stale_temporaries(settings_file_path());
  auto members = read_settings_file(settings_file_path(), error);
  if (!members) return {std::nullopt, error};
  if (error = apply_env_overrides(*members); !error.empty()) return {std::nullopt, error};

  auto parsed = settings_from_json(*members);
  if (!parsed.settings) return {std::nullopt, parsed.error};
  AppSettings settings = std::move(*parsed.settings);

  if (!members->contains("adb_path")) settings.adb_path = find_bundled_adb();
  // An empty token in the file is a choice (the check is off); only a
  // missing one is made up.
  if (!members->contains("access_token")) settings.access_token = make_access_token();

  choose_adb(settings);
  widen_loopback_host(settings);
  migrate_stream_presets(settings.stream);

  if (auto saved = save_settings(settings); !saved) return {std::nullopt, saved.error};
  return {std::move(settings), {}};
}

SettingsSaveResult save_settings(const AppSettings& settings) {
  std::string error;
  if (!ensure_config_dir(error)) return {false, error};
  const fs::path path = settings_file_path();
  std::error_code ec;
  const auto owner_only = fs::perms::owner_read | fs::perms::owner_write;
  if (!core::write_file_atomic(path, core::json_dump_pretty(settings.to_json()), ec, owner_only))
    return {false, fmt::format("impossibile scrivere {}: {}", path.string(), ec.message())};
  return {true, {}};
}

}  // namespace tessaro::config
