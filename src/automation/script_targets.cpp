// script_targets (script_engine.hpp): which phones a run reaches.
#include "automation/script_engine.hpp"
#include "devices/device_state.hpp"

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

}  // namespace tessaro::automation
