// Reading and writing the per-device JSON stores in the configuration folder.
#include "config/device_stores.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "config/config_dir.hpp"
#include "core/json_text.hpp"

namespace tessaro::config {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// The parsed file; nullopt content (with no error) when it does not exist.
struct ParsedFile {
  std::optional<ordered_json> value;
  std::string error;
};

// Has three outcomes: value set, error set, or neither when the file does not exist. The callers
// test the error first and the value second, so a first start without files gives empty stores and
// no failure.
ParsedFile read_json_file(const char* name) {
  const fs::path path = config_dir() / name;
  // A store is loaded once, by its owner, before any save of it: what a
  // crash left half-written beside it can go.
  core::remove_stale_temporaries(path);
  std::error_code ec;
  const bool exists = fs::exists(path, ec);
  // A failed test for existence is kept apart from "not there": taken for a missing file, an
  // unreachable store would load as empty and a later save could replace it.
  if (ec) return {std::nullopt, fmt::format("{}: {}", name, ec.message())};
  if (!exists) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return {std::nullopt, fmt::format("{}: lettura non riuscita", name)};
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return {std::nullopt, fmt::format("{}: lettura non riuscita", name)};
  try {
    // An empty file does not parse either, so it ends in the error below and not as an empty
    // store.
    return {ordered_json::parse(text.str()), {}};
  } catch (const std::exception& e) {
    return {std::nullopt, fmt::format("{}: {}", name, e.what())};
  }
}

// Checks one member's value, returning why it is unusable (empty when fine).
using ValueCheck = std::function<std::string(const ordered_json&)>;

std::string must_be_string(const ordered_json& v) {
  return v.is_string() ? std::string() : "non è un testo";
}

// An empty array passes; one item of another type makes the whole value unusable. The text
// returned completes the sentence that load_map begins with the file name and the serial.
std::string must_be_string_array(const ordered_json& v) {
  if (!v.is_array()) return "non è un elenco";
  for (const auto& item : v)
    if (!item.is_string()) return "contiene un valore che non è un testo";
  return {};
}

std::string must_be_object(const ordered_json& v) {
  return v.is_object() ? std::string() : "non è un oggetto";
}

enum class BadMember { REFUSE_FILE, SKIP_MEMBER };

// A serial-keyed object whose every value passes `check`. A value that fails
// it either makes the whole file broken (the owner refuses to start) or, for
// the labelling stores, drops only that phone's member with a warning: a
// hand-edited label should not keep the service from starting.
StoreLoad<SerialMap> load_map(const char* name, const ValueCheck& check, BadMember bad = BadMember::REFUSE_FILE) {
  // No partly loaded content goes out with an error: each refusal returns an empty object beside
  // its text. With SKIP_MEMBER the good members stay, each dropped one adds a warning, and the
  // error stays empty.
  auto file = read_json_file(name);
  if (!file.error.empty()) return {SerialMap::object(), file.error};
  if (!file.value) return {SerialMap::object(), {}};
  if (!file.value->is_object()) return {SerialMap::object(), fmt::format("{}: non è un oggetto JSON", name)};
  StoreLoad<SerialMap> loaded{SerialMap::object(), {}};
  for (auto& [serial, value] : file.value->items()) {
    std::string why = check(value);
    if (why.empty()) {
      loaded.content[serial] = std::move(value);
      continue;
    }
    const std::string text = fmt::format("{}: il valore di {} {}", name, serial, why);
    if (bad == BadMember::REFUSE_FILE) return {SerialMap::object(), text};
    loaded.warnings.push_back(text + ": ignorato");
  }
  return loaded;
}

// Marks are lenient about shape but not about syntax: a file that holds no array counts as no
// marks, and items that are not texts are dropped silently, while a file that does not parse is an
// error.
StoreLoad<SerialList> load_marks(const char* name) {
  auto file = read_json_file(name);
  if (!file.error.empty()) return {{}, file.error};
  SerialList serials;
  if (!file.value || !file.value->is_array()) return {serials, {}};
  for (const auto& item : *file.value)
    if (item.is_string()) serials.push_back(item.get<std::string>());
  // unique removes only equal neighbours, so the sort must come first: b, a, b becomes a, b.
  std::sort(serials.begin(), serials.end());
  serials.erase(std::unique(serials.begin(), serials.end()), serials.end());
  return {serials, {}};
}

StoreSave save_json(const char* name, const ordered_json& content) {
  const fs::path dir = config_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return {fmt::format("{}: {}", dir.string(), ec.message())};
  // The write can fail without setting a code, hence the fixed text: the result must say
  // something, as an empty one is the success answer.
  if (!core::write_file_atomic(dir / name, core::json_dump_pretty(content), ec))
    return {fmt::format("{}: {}", name, ec ? ec.message() : std::string("scrittura non riuscita"))};
  return {};
}

// A default-constructed SerialMap is JSON null, which load_map would refuse at the next start as
// not being an object; it is written as {} instead.
StoreSave save_map(const char* name, const SerialMap& content) {
  return save_json(name, content.is_null() ? SerialMap::object() : content);
}

StoreSave save_marks(const char* name, SerialList serials) {
  std::sort(serials.begin(), serials.end());
  serials.erase(std::unique(serials.begin(), serials.end()), serials.end());
  return save_json(name, ordered_json(serials));
}

// A position as an int: whole numbers, and texts holding one (surrounding
// blanks allowed, as people type them by hand).
std::optional<int> whole_number(const ordered_json& v) {
  if (v.is_number_integer()) {
    const auto n = v.get<long long>();
    // Tested before the cast, which would silently change the number: 3000000000 does not fit a
    // 32-bit int and gives no position.
    if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(n);
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // 2.0 passes as 2, and 2.5 does not. The range test must precede the cast, since converting a
    // double that an int cannot hold is undefined.
    if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > std::numeric_limits<int>::max())
      return std::nullopt;
    return static_cast<int>(d);
  }
  if (v.is_string()) {
    const std::string text = core::trim(v.get<std::string>());
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // from_chars accepts a minus but no plus, so the plus is stepped over: " +7 " is trimmed and
    // read as 7.
    if (first != last && *first == '+') ++first;
    int n = 0;
    auto [end, ec] = std::from_chars(first, last, n);
    // The whole text must be used up: "7a" stops at the a, and a lone "+" leaves nothing to read.
    if (ec != std::errc() || end != last || first == last) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

// A missing key and a value of another type both give the empty string, so one odd member does not
// cost the rest of the entry.
std::string string_member(const ordered_json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The keys are the ones from_dict reads, so a renamed key must change in both. ordered_json keeps
// them in the order set here.
ordered_json RegistryEntry::to_dict() const {
  ordered_json entry = ordered_json::object();
  entry["model"] = model;
  entry["product"] = product;
  entry["transport_id"] = transport_id;
  entry["usb_port"] = usb_port;
  entry["label"] = label;
  entry["tags"] = tags;
  entry["last_seen"] = last_seen;
  return entry;
}

RegistryEntry RegistryEntry::from_dict(const ordered_json& entry) {
  RegistryEntry r;
  if (!entry.is_object()) return r;
  r.model = string_member(entry, "model");
  r.product = string_member(entry, "product");
  r.transport_id = string_member(entry, "transport_id");
  r.usb_port = string_member(entry, "usb_port");
  r.label = string_member(entry, "label");
  if (auto it = entry.find("tags"); it != entry.end() && it->is_array())
    for (const auto& tag : *it)
      if (tag.is_string()) r.tags.push_back(tag.get<std::string>());
  if (auto it = entry.find("last_seen"); it != entry.end() && it->is_number()) r.last_seen = it->get<double>();
  return r;
}

StoreLoad<SerialMap> load_labels() { return load_map(LABELS_FILE, must_be_string, BadMember::SKIP_MEMBER); }
StoreSave save_labels(const SerialMap& labels) { return save_map(LABELS_FILE, labels); }

StoreLoad<SerialMap> load_tags() { return load_map(TAGS_FILE, must_be_string_array, BadMember::SKIP_MEMBER); }
StoreSave save_tags(const SerialMap& tags) { return save_map(TAGS_FILE, tags); }

StoreLoad<SerialMap> load_label_colors() { return load_map(LABEL_COLORS_FILE, must_be_string, BadMember::SKIP_MEMBER); }
StoreSave save_label_colors(const SerialMap& colors) { return save_map(LABEL_COLORS_FILE, colors); }

StoreLoad<SerialMap> load_device_order() {
  auto loaded = load_map(DEVICE_ORDER_FILE, [](const ordered_json& v) {
    return whole_number(v) ? std::string() : "non è un numero intero";
  });
  if (!loaded) return loaded;
  SerialMap order = SerialMap::object();
  // Each member has passed whole_number in the check above, so there is a value to dereference.
  // The content is brought to one form: 3, 3.0 and " 3 " all become the number 3.
  for (const auto& [serial, value] : loaded.content.items()) order[serial] = *whole_number(value);
  return {std::move(order), {}};
}
StoreSave save_device_order(const SerialMap& order) { return save_map(DEVICE_ORDER_FILE, order); }

// Only the outer type of an entry is checked, not its members. Unlike in the label stores, one bad
// entry refuses the whole file.
StoreLoad<SerialMap> load_known() { return load_map(KNOWN_FILE, must_be_object); }
StoreSave save_known(const SerialMap& known) { return save_map(KNOWN_FILE, known); }

StoreLoad<SerialList> load_played() { return load_marks(PLAYED_FILE); }
StoreSave save_played(const SerialList& serials) { return save_marks(PLAYED_FILE, serials); }
StoreLoad<SerialList> load_skipped() { return load_marks(SKIPPED_FILE); }
StoreSave save_skipped(const SerialList& serials) { return save_marks(SKIPPED_FILE, serials); }
StoreLoad<SerialList> load_wifi_phones() { return load_marks(WIFI_PHONES_FILE); }
StoreSave save_wifi_phones(const SerialList& addresses) { return save_marks(WIFI_PHONES_FILE, addresses); }

StoreLoad<SerialMap> load_device_overrides() { return load_map(DEVICE_OVERRIDES_FILE, must_be_object); }
StoreSave save_device_overrides(const SerialMap& overrides) { return save_map(DEVICE_OVERRIDES_FILE, overrides); }

}  // namespace tessaro::config
