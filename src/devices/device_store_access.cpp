// Loading and saving the per-device stores for the tracker.
#include "devices/device_store_access.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "config/config_dir.hpp"
#include "core/json_text.hpp"

namespace tessaro::devices {

namespace fs = std::filesystem;

namespace {

const char* file_name(DeviceStore store) {
  switch (store) {
    case DeviceStore::LABELS: return "labels.json";
    case DeviceStore::LABEL_COLORS: return "label_colors.json";
    case DeviceStore::ORDER: return "device_order.json";
    case DeviceStore::TAGS: return "tags.json";
    case DeviceStore::KNOWN: return "known.json";
  }
  return "";
}

nlohmann::ordered_json read_store(const char* name, nlohmann::ordered_json empty) {
  const fs::path path = config::config_dir() / name;
  std::error_code ec;
  if (!fs::exists(path, ec)) return empty;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(std::string("impossibile leggere ") + name);
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::ordered_json::parse(text.str());
}

nlohmann::ordered_json object_store(const char* name) {
  auto value = read_store(name, nlohmann::ordered_json::object());
  return value.is_object() ? value : nlohmann::ordered_json::object();
}

std::set<std::string> mark_store(const char* name) {
  std::set<std::string> marks;
  auto value = read_store(name, nlohmann::ordered_json::array());
  if (!value.is_array()) return marks;
  for (const auto& v : value)
    if (v.is_string()) marks.insert(v.get<std::string>());
  return marks;
}

std::string string_member(const nlohmann::ordered_json& entry, const char* key) {
  if (entry.is_object()) {
    auto it = entry.find(key);
    if (it != entry.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

}  // namespace

DeviceStores load_device_stores() {
  DeviceStores stores;
  stores.labels = object_store("labels.json");
  stores.label_colors = object_store("label_colors.json");
  stores.tags = object_store("tags.json");
  stores.known = object_store("known.json");
  const auto order = object_store("device_order.json");
  for (const auto& [serial, value] : order.items()) {
    if (value.is_number_integer()) stores.order[serial] = value.get<int>();
    else if (value.is_string()) stores.order[serial] = std::stoi(value.get<std::string>());
    else throw std::runtime_error("posizione non valida per " + serial);
  }
  stores.played = mark_store("played.json");
  stores.skipped = mark_store("skipped.json");
  return stores;
}

std::string save_device_store(DeviceStore store, const nlohmann::ordered_json& content) {
  std::error_code ec;
  const fs::path dir = config::config_dir();
  fs::create_directories(dir, ec);
  if (!core::write_file_atomic(dir / file_name(store), core::json_dump_pretty(content), ec))
    return ec.message().empty() ? std::string("scrittura non riuscita") : ec.message();
  return {};
}

DeviceInfo info_from_registry(const std::string& serial, const nlohmann::ordered_json& entry) {
  return DeviceInfo{serial, string_member(entry, "model"), string_member(entry, "product"),
                    string_member(entry, "transport_id"), string_member(entry, "usb_port")};
}

nlohmann::ordered_json registry_entry_of(const DeviceState& record) {
  nlohmann::ordered_json entry = nlohmann::ordered_json::object();
  entry["model"] = record.info.model;
  entry["product"] = record.info.product;
  entry["transport_id"] = record.info.transport_id;
  entry["usb_port"] = record.info.usb_port;
  entry["label"] = record.label;
  entry["tags"] = record.tags;
  entry["last_seen"] = record.last_seen;
  return entry;
}

}  // namespace tessaro::devices
