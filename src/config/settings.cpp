// JSON form of the settings record and its validation.
#include "config/settings.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tessaro::config {

// Turns the settings record into ordered JSON and builds a record back from a JSON object. Reading
// starts in settings_from_json, which hands the object to read_app; a FieldReader there copies the
// members it finds into a record that already holds its defaults, and the nested stream object
// gets a reader of its own in read_stream. The first bad member throws FieldError, which
// settings_from_json catches, so a caller gets either a complete record or an error text. Keys
// written here must match the names the readers ask for, or a saved value would be ignored on the
// next load.
nlohmann::ordered_json StreamSettings::to_json() const {
  nlohmann::ordered_json j;
  j["max_fps"] = max_fps;
  j["max_size"] = max_size;
  j["bit_rate"] = bit_rate;
  j["video_codec"] = video_codec;
  j["software_encoder"] = software_encoder;
  j["max_concurrent_stream_starts"] = max_concurrent_stream_starts;
  return j;
}

nlohmann::ordered_json AppSettings::to_json(bool include_secrets) const {
  nlohmann::ordered_json j;
  j["host"] = host;
  j["port"] = port;
  j["adb_path"] = adb_path;
  j["adb_extra_ports"] = adb_extra_ports;
  j["adb_servers"] = adb_servers_to_json(adb_servers);
  j["scrcpy_server_path"] = scrcpy_server_path;
  j["update_url"] = update_url;
  j["poll_interval_s"] = poll_interval_s;  // a double: always written with a fraction
  j["max_concurrent_installs"] = max_concurrent_installs;
  j["max_concurrent_adb_commands"] = max_concurrent_adb_commands;
  j["grid_columns"] = grid_columns;
  j["start_with_windows"] = start_with_windows;
  j["start_minimized"] = start_minimized;
  j["minimize_to_tray"] = minimize_to_tray;
  j["ledger_sync_url"] = ledger_sync_url;
  if (include_secrets) j["ledger_sync_token"] = ledger_sync_token;
  j["ledger_user_id"] = ledger_user_id;
  j["ledger_account_map"] = nlohmann::ordered_json::object();
  for (const auto& [serial, account] : ledger_account_map) j["ledger_account_map"][serial] = account;
  j["ledger_accounts_csv"] = ledger_accounts_csv;
  j["stream"] = stream.to_json();
  if (include_secrets) j["access_token"] = access_token;
  return j;
}

namespace {

// Thrown inside this file only; settings_from_json turns it into a value.
struct FieldError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads the members of one JSON object into fields, checking types and ranges.
class FieldReader {
 public:
  FieldReader(const nlohmann::json& object, std::string prefix)
      : object_(object), prefix_(std::move(prefix)) {}

  void text(const char* name, std::string& out) const {
    const auto* v = find(name);
    if (!v) return;
    if (!v->is_string()) fail(name, "atteso un testo");
    out = v->get<std::string>();
  }

  void boolean(const char* name, bool& out) const {
    const auto* v = find(name);
    if (!v) return;
    if (!v->is_boolean()) fail(name, "atteso un valore booleano (true o false)");
    out = v->get<bool>();
  }

  // Works in 64 bits and narrows to int only after the range check, so a large value is reported
  // instead of wrapping. On failure `out` keeps its old value.
  void integer(const char* name, int& out, std::int64_t min = std::numeric_limits<int>::min(),
               std::int64_t max = std::numeric_limits<int>::max()) const {
    const auto* v = find(name);
    if (!v) return;
    std::int64_t value = 0;
    if (v->is_number_integer()) {
      // The JSON library keeps large positive numbers as unsigned 64-bit. Read as signed,
      // 18446744073709551615 would turn into -1, which a field without a lower limit of its own,
      // such as grid_columns, would accept.
      if (v->is_number_unsigned() && v->get<std::uint64_t>() > std::uint64_t(INT64_MAX))
        fail(name, fmt::format("valore {} fuori dall'intervallo {}..{}", v->dump(), min, max));
      value = v->get<std::int64_t>();
    } else if (v->is_number_float()) {
      // A whole number written with a fraction (9000.0) is accepted.
      double d = v->get<double>();
      if (!std::isfinite(d) || std::trunc(d) != d) fail(name, "atteso un numero intero");
      // Compared as doubles before the cast, because casting a double that does not fit, such as
      // 1e300, is undefined behaviour.
      if (d < double(min) || d > double(max))
        fail(name, fmt::format("valore {} fuori dall'intervallo {}..{}", v->dump(), min, max));
      value = static_cast<std::int64_t>(d);
    } else {
      fail(name, "atteso un numero intero");
    }
    if (value < min || value > max)
      fail(name, fmt::format("valore {} fuori dall'intervallo {}..{}", value, min, max));
    out = static_cast<int>(value);
  }

  // Whole numbers are accepted as well: 5 is read as 5.0.
  void positive_number(const char* name, double& out) const {
    const auto* v = find(name);
    if (!v) return;
    if (!v->is_number()) fail(name, "atteso un numero");
    double d = v->get<double>();
    if (!std::isfinite(d) || d <= 0) fail(name, fmt::format("valore {} non valido: deve essere maggiore di 0", v->dump()));
    out = d;
  }

  void text_map(const char* name, std::map<std::string, std::string>& out) const {
    const auto* v = find(name);
    if (!v) return;
    if (!v->is_object()) fail(name, "atteso un oggetto JSON");
    // Collected in a local map first, so `out` changes only once every value has proved to be a
    // text. The result replaces the old map and is not merged with it.
    std::map<std::string, std::string> map;
    for (const auto& [key, value] : v->items()) {
      if (!value.is_string()) fail(name, fmt::format("il valore della chiave \"{}\" deve essere un testo", key));
      map[key] = value.get<std::string>();
    }
    out = std::move(map);
  }

  // Returns null when the member is absent, which lets the caller keep its defaults. The pointer
  // leads into the object being read and is valid only as long as that object is.
  const nlohmann::json* object_member(const char* name) const {
    const auto* v = find(name);
    if (v && !v->is_object()) fail(name, "atteso un oggetto JSON");
    return v;
  }

  // Name used in error texts: with the prefix "stream", max_fps is reported as "stream.max_fps";
  // top-level fields have no prefix.
  std::string path(const char* name) const { return prefix_.empty() ? name : prefix_ + "." + name; }

 private:
  // Null means absent only. A member written as JSON null is found, and then fails the type check
  // of its reader instead of taking the default.
  const nlohmann::json* find(const char* name) const {
    auto it = object_.find(name);
    return it == object_.end() ? nullptr : &*it;
  }
  // Always throws, so the readers above go on after a check without a return or an else.
  [[noreturn]] void fail(const char* name, const std::string& why) const {
    throw FieldError(fmt::format("campo {}: {}", path(name), why));
  }

  // A reference, not a copy: the object must outlive the reader.
  const nlohmann::json& object_;
  std::string prefix_;
};

// Starts from the defaults, so a partial object is enough: {"max_fps": 30} gives 30 fps with
// max_size still 600.
StreamSettings read_stream(const nlohmann::json& object) {
  StreamSettings s;
  FieldReader r(object, "stream");
  r.integer("max_fps", s.max_fps, 1, 60);
  r.integer("max_size", s.max_size, 240, 1920);
  r.integer("bit_rate", s.bit_rate, 50000, 20000000);
  r.text("video_codec", s.video_codec);
  r.boolean("software_encoder", s.software_encoder);
  r.integer("max_concurrent_stream_starts", s.max_concurrent_stream_starts, 1, 32);
  return s;
}

AppSettings read_app(const nlohmann::json& object) {
  AppSettings s;
  FieldReader r(object, "");
  r.text("host", s.host);
  r.integer("port", s.port, 1, 65535);
  r.text("adb_path", s.adb_path);
  r.text("adb_extra_ports", s.adb_extra_ports);
  if (auto it = object.find("adb_servers"); it != object.end()) {
    auto servers = adb_servers_from_json(*it);
    if (!servers.error.empty()) throw FieldError(servers.error);
    s.adb_servers = std::move(servers.servers);
  }
  r.text("scrcpy_server_path", s.scrcpy_server_path);
  r.text("update_url", s.update_url);
  // A zero interval would turn the device poll into a busy loop, and zero
  // install slots would stall every bulk install: both are rejected.
  r.positive_number("poll_interval_s", s.poll_interval_s);
  r.integer("max_concurrent_installs", s.max_concurrent_installs, 1);
  r.integer("max_concurrent_adb_commands", s.max_concurrent_adb_commands, 1, 64);
  r.integer("grid_columns", s.grid_columns);
  r.boolean("start_with_windows", s.start_with_windows);
  r.boolean("start_minimized", s.start_minimized);
  r.boolean("minimize_to_tray", s.minimize_to_tray);
  r.text("ledger_sync_url", s.ledger_sync_url);
  r.text("ledger_sync_token", s.ledger_sync_token);
  r.text("ledger_user_id", s.ledger_user_id);
  r.text_map("ledger_account_map", s.ledger_account_map);
  r.text("ledger_accounts_csv", s.ledger_accounts_csv);
  if (const auto* stream = r.object_member("stream")) s.stream = read_stream(*stream);
  r.text("access_token", s.access_token);
  return s;
}

}  // namespace

SettingsParseResult settings_from_json(const nlohmann::json& object) {
  // Needed because find on a JSON value that is not an object finds nothing: an array would
  // otherwise pass as a record full of defaults.
  if (!object.is_object()) return {std::nullopt, "la configurazione non è un oggetto JSON"};
  try {
    return {read_app(object), {}};
  } catch (const FieldError& e) {
    return {std::nullopt, e.what()};
  }
}

}  // namespace tessaro::config
