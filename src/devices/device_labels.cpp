// The user's labelling of phones: label, label colour, manual order and tags,
// each kept in its store (also for serials not seen yet), and the selection.
#include <set>

#include <fmt/format.h>

#include "config/coalesced_save.hpp"
#include "devices/adb_manager.hpp"
#include "devices/device_store_access.hpp"
#include "logging/log_manager.hpp"

namespace tessaro::devices {

namespace {

SaveOutcome saved(DeviceStore store, const nlohmann::ordered_json& content, const std::string& line,
                  const std::string& serial) {
  std::string failure = save_device_store(store, content);
  if (!failure.empty()) return SaveOutcome{false, failure};
  logs().info(line, serial);
  return {};
}

}  // namespace

SaveOutcome AdbManager::set_label(const std::string& serial, const std::string& label) {
  labels_[serial] = label;  // an empty label is kept: it hides the model name no more
  if (DeviceState* record = devices_.find(serial)) record->label = label;
  return saved(DeviceStore::LABELS, labels_, fmt::format("Etichetta '{}' assegnata a {}", label, serial), serial);
}

SaveOutcome AdbManager::set_label_color(const std::string& serial, const std::string& color) {
  if (color.empty()) label_colors_.erase(serial);
  else label_colors_[serial] = color;
  if (DeviceState* record = devices_.find(serial)) record->label_color = color;
  return saved(DeviceStore::LABEL_COLORS, label_colors_,
               fmt::format("Colore etichetta '{}' assegnato a {}", color, serial), serial);
}

SaveOutcome AdbManager::set_order(const std::string& serial, int order) {
  if (order == 0) order_.erase(serial);
  else order_[serial] = order;
  if (DeviceState* record = devices_.find(serial)) record->order = order;
  // A drag renumbers every card, one request each: the store is written
  // once after the burst instead of once (flushed to disk) per card.
  // A stopped manager writes at once: its loop may be gone before a timer fires.
  order_save_->request(running_ ? executor_ : std::nullopt);
  logs().info(fmt::format("Ordine {} assegnato a {}", order, serial), serial);
  return {};
}

SaveOutcome AdbManager::set_orders(const std::vector<std::string>& serials) {
  std::set<std::string> placed;
  int position = 0;
  for (const auto& serial : serials) {
    if (!placed.insert(serial).second) continue;
    order_[serial] = ++position;
    if (DeviceState* record = devices_.find(serial)) record->order = position;
  }
  // Written now, together with anything still pending from single changes.
  auto written = order_save_->save_now();
  if (!written) return SaveOutcome{false, written.error};
  logs().info(fmt::format("Ordine manuale assegnato a {} dispositivi", position));
  return {};
}

SaveOutcome AdbManager::flush_order() {
  auto flushed = order_save_->flush();
  if (!flushed) return SaveOutcome{false, flushed.error};
  return {};
}

SaveOutcome AdbManager::set_tags(const std::string& serial, const std::vector<std::string>& tags) {
  tags_[serial] = tags;
  if (DeviceState* record = devices_.find(serial)) record->tags = tags;
  std::string listed;
  for (const auto& tag : tags) {
    if (!listed.empty()) listed += ", ";
    listed += tag;
  }
  return saved(DeviceStore::TAGS, tags_, fmt::format("Tag [{}] assegnati a {}", listed, serial), serial);
}

bool AdbManager::set_selected(const std::string& serial, bool selected) {
  DeviceState* record = devices_.find(serial);
  if (!record) return false;
  record->selected = selected;
  return true;
}

}  // namespace tessaro::devices
