// script_targets (script_engine.hpp): which phones a run reaches.
#include "automation/script_engine.hpp"
#include "devices/device_state.hpp"

#include <algorithm>

namespace tessaro::automation {

// Turns a target word into serials: "singolo" yields the given serial without looking it up in the
// map, while other words keep only online phones.
std::vector<std::string> script_targets(const devices::DeviceMap& devices, std::string_view target,
                                        std::string_view serial) {
  std::vector<std::string> out;
  if (target == "singolo") {
    if (!serial.empty()) out.emplace_back(serial);
    return out;
  }
  // A word other than "tutti" means the selected phones, even an unknown one.
  const bool all = target == "tutti";
  for (const auto& record : devices) {
    if (record.status != devices::DeviceStatus::ONLINE) continue;
    if (all || record.selected) out.push_back(record.serial());
  }
  return out;
}

std::vector<std::string> script_targets_among(const devices::DeviceMap& devices,
                                              const std::vector<std::string>& serials) {
  std::vector<std::string> out;
  for (const auto& record : devices) {
    if (record.status != devices::DeviceStatus::ONLINE) continue;
    if (std::find(serials.begin(), serials.end(), record.serial()) != serials.end()) out.push_back(record.serial());
  }
  return out;
}

}  // namespace tessaro::automation
