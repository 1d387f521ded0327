// The per-device stores as the tracker uses them: everything loaded at once
// when the manager is built, each store saved whole after a change.
#pragma once

#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "devices/device_state.hpp"

namespace tessaro::devices {

struct DeviceStores {
  nlohmann::ordered_json labels = nlohmann::ordered_json::object();        // serial -> label
  nlohmann::ordered_json label_colors = nlohmann::ordered_json::object();  // serial -> colour
  nlohmann::ordered_json order = nlohmann::ordered_json::object();         // serial -> integer
  nlohmann::ordered_json tags = nlohmann::ordered_json::object();          // serial -> [tag]
  nlohmann::ordered_json known = nlohmann::ordered_json::object();         // serial -> registry entry
  std::set<std::string> played;
  std::set<std::string> skipped;
};

// Throws when a store exists but cannot be read or parsed.
DeviceStores load_device_stores();

enum class DeviceStore { LABELS, LABEL_COLORS, ORDER, TAGS, KNOWN };

// Empty on success, else why the store could not be written.
std::string save_device_store(DeviceStore store, const nlohmann::ordered_json& content);

// A registry entry's facts as a DeviceInfo (missing values empty).
DeviceInfo info_from_registry(const std::string& serial, const nlohmann::ordered_json& entry);

// The registry entry of a record: model, product, transport id, usb port,
// label, tags and last seen, in this order.
nlohmann::ordered_json registry_entry_of(const DeviceState& record);

}  // namespace tessaro::devices
