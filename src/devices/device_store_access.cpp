// The tracker's use of the per-device stores: all loaded at construction (a
// store that cannot be used stops it), each saved whole after a change.
#include "devices/device_store_access.hpp"

#include <stdexcept>

#include "config/device_stores.hpp"
#include "logging/log_manager.hpp"

namespace tessaro::devices {

namespace {

// The store's own error text names its file.
template <class T>
T loaded(config::StoreLoad<T> load) {
  // A store that fails throws here, so load_device_stores() hands out either a full set or
  // nothing.
  if (!load) throw std::runtime_error(load.error);
  // Warnings do not stop the load: the content that came with them is still used.
  for (const auto& warning : load.warnings) logs().warn(warning);
  return std::move(load.content);
}

// Repeated serials collapse and the list's order is lost: A, B, A becomes the set {A, B}.
std::set<std::string> as_set(const config::SerialList& serials) { return {serials.begin(), serials.end()}; }

}  // namespace

DeviceStores load_device_stores() {
  DeviceStores stores;
  stores.labels = loaded(config::load_labels());
  stores.label_colors = loaded(config::load_label_colors());
  stores.order = loaded(config::load_device_order());
  stores.tags = loaded(config::load_tags());
  stores.known = loaded(config::load_known());
  stores.played = as_set(loaded(config::load_played()));
  stores.skipped = as_set(loaded(config::load_skipped()));
  return stores;
}

// Unlike a failed load, a failed write comes back as text and is not thrown, so the caller can
// keep its data and try again. The played and skipped serials have no enumerator and cannot be
// saved through here.
std::string save_device_store(DeviceStore store, const nlohmann::ordered_json& content) {
  config::StoreSave saved;
  switch (store) {
    case DeviceStore::LABELS: saved = config::save_labels(content); break;
    case DeviceStore::LABEL_COLORS: saved = config::save_label_colors(content); break;
    case DeviceStore::ORDER: saved = config::save_device_order(content); break;
    case DeviceStore::TAGS: saved = config::save_tags(content); break;
    case DeviceStore::KNOWN: saved = config::save_known(content); break;
  }
  return saved.error;
}

// The serial comes separately because registry_entry_of() does not put it in the entry: it is the
// key the entry is stored under.
DeviceInfo info_from_registry(const std::string& serial, const nlohmann::ordered_json& entry) {
  const auto parsed = config::RegistryEntry::from_dict(entry);
  return DeviceInfo{serial, parsed.model, parsed.product, parsed.transport_id, parsed.usb_port};
}

// Status, label colour, order and the run-time flags are not copied, so a record rebuilt from its
// entry has to get them elsewhere.
nlohmann::ordered_json registry_entry_of(const DeviceState& record) {
  config::RegistryEntry entry;
  entry.model = record.info.model;
  entry.product = record.info.product;
  entry.transport_id = record.info.transport_id;
  entry.usb_port = record.info.usb_port;
  entry.label = record.label;
  entry.tags = record.tags;
  entry.last_seen = record.last_seen;
  return entry.to_dict();
}

}  // namespace tessaro::devices
