// The settings record (`AppSettings` with its video parameters
// `StreamSettings`), its JSON form and its validation from outside data.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "config/adb_servers.hpp"

namespace tessaro::config {

inline constexpr const char* DEFAULT_UPDATE_URL =
    "https://tessaro-updates.pages.dev/Tessaro/version.json";

// Video parameters handed to every stream session.
struct StreamSettings {
  int max_fps = 5;                       // 1 to 60
  int max_size = 600;                    // 240 to 1920
  int bit_rate = 100000;                 // 50000 to 20000000
  std::string video_codec = "h264";
  bool software_encoder = false;
  int max_concurrent_stream_starts = 4;  // 1 to 32

  nlohmann::ordered_json to_json() const;
  bool operator==(const StreamSettings&) const = default;
};

struct AppSettings {
  std::string host = "0.0.0.0";
  int port = 8470;
  // The loader fills this with the result of the adb lookup; "adb" is only
  // the value of a record built in code.
  std::string adb_path = "adb";
  std::string adb_extra_ports = "5038";
  // Other PCs' adb servers whose phones join the farm (the local one is always used).
  std::vector<AdbServerEntry> adb_servers;
  std::string scrcpy_server_path;
  std::string update_url = DEFAULT_UPDATE_URL;
  double poll_interval_s = 5.0;
  int max_concurrent_installs = 6;
  // adb children of phone work running at once over the whole farm (1 to 64).
  int max_concurrent_adb_commands = 16;
  int grid_columns = 5;
  bool start_with_windows = false;
  bool start_minimized = false;
  bool minimize_to_tray = false;
  std::string ledger_sync_url;
  std::string ledger_sync_token;
  std::string ledger_user_id;
  std::map<std::string, std::string> ledger_account_map;
  std::string ledger_accounts_csv = "ledger_accounts.csv";
  StreamSettings stream;
  // Shared secret the dashboard must present; empty switches the check off.
  std::string access_token;

  // The record as a JSON object, one member per field in field order.
  // Without secrets, `ledger_sync_token` and `access_token` are left out
  // (for answers and exports that leave the machine's user).
  nlohmann::ordered_json to_json(bool include_secrets = true) const;
  bool operator==(const AppSettings&) const = default;
};

struct SettingsParseResult {
  std::optional<AppSettings> settings;
  std::string error;  // set when settings is absent
};

// Builds a record from a JSON object. Members that are absent take their
// defaults, members that are not fields are ignored. A member of the wrong
// type or a value outside its inclusive range fails with an error text that
// names the field.
SettingsParseResult settings_from_json(const nlohmann::json& object);

}  // namespace tessaro::config
