// The device record's derived values and JSON form, and the insertion-ordered
// device map.
#include "devices/device_state.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

namespace tessaro::devices {

// Shared by serial rather than kept on the record: screen_off adds to it and screen_on removes
// from it, whether or not the phone has a record.
std::set<std::string> SCREEN_OFF_REQUESTED;

std::string_view status_text(DeviceStatus status) {
  switch (status) {
    case DeviceStatus::ONLINE: return "online";
    case DeviceStatus::OFFLINE: return "offline";
    case DeviceStatus::UNAUTHORIZED: return "unauthorized";
    case DeviceStatus::DISCONNECTED: return "disconnected";
  }
  // Reached only by a value outside the enumerators.
  return "disconnected";
}

// Seconds since the epoch on the system clock, which can be set back or forward, unlike the steady
// clock that paces the battery reads.
double wall_time_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The first non-empty of label, model and serial, so clearing a label brings the model back.
std::string DeviceState::display_name() const {
  if (!label.empty()) return label;
  if (!info.model.empty()) return info.model;
  return info.serial;
}

nlohmann::ordered_json DeviceState::to_dict() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["serial"] = info.serial;
  out["label"] = label;
  out["label_color"] = label_color;
  out["tags"] = tags;
  out["order"] = order;
  out["model"] = info.model;
  out["product"] = info.product;
  out["usb_port"] = info.usb_port;
  out["status"] = std::string(status_text(status));
  out["screen_on"] = screen_on;
  out["battery_level"] = battery_level;
  out["streaming"] = streaming;
  out["selected"] = selected;
  out["played"] = played;
  out["skipped"] = skipped;
  out["autoclick"] = autoclick;
  out["display_name"] = display_name();
  out["error"] = error.empty() ? stream_problem : error;
  out["battery_temperature"] = battery_temperature ? nlohmann::ordered_json(*battery_temperature) : nullptr;
  out["battery_stale"] = battery_read_failed || battery_read_at <= 0.0 ||
                         wall_time_now() - battery_read_at > BATTERY_STALE_AFTER_S;
  out["native_window"] = native_window;
  out["video_stopped"] = video_stopped;
  out["host"] = host;
  return out;
}

// The index holds positions in records_, not pointers, so an entry stays right only while records
// keep their place.
DeviceState* DeviceMap::find(std::string_view serial) {
  auto it = index_.find(serial);
  return it == index_.end() ? nullptr : &records_[it->second];
}

const DeviceState* DeviceMap::find(std::string_view serial) const {
  auto it = index_.find(serial);
  return it == index_.end() ? nullptr : &records_[it->second];
}

// A serial already present keeps its existing record, and the one passed in is dropped.
DeviceState& DeviceMap::insert(DeviceState record) {
  if (auto* existing = find(record.serial())) return *existing;
  // The size before the push is the new record's position: with 3 records it is 3. This must come
  // before the push, which moves the serial out of the argument.
  index_.emplace(record.serial(), records_.size());
  records_.push_back(std::move(record));
  return records_.back();
}

}  // namespace tessaro::devices
