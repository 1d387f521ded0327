// The small JSON stores in the configuration folder that hold what the user
// decided about single phones (labels, tags, colours, order, marks, video
// overrides) and the registry of every phone ever seen, each keyed by serial;
// and the Wi-Fi addresses the user added, kept connected across restarts.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessaro::config {

// Every serial-keyed store is an nlohmann::ordered_json object: its members
// keep the order of insertion, which the tracker and the stream manager show
// to the dashboard, and it is written back in that order.
using SerialMap = nlohmann::ordered_json;
// The two mark stores: serials, sorted and without repeats.
using SerialList = std::vector<std::string>;

inline constexpr const char* LABELS_FILE = "labels.json";
inline constexpr const char* TAGS_FILE = "tags.json";
inline constexpr const char* LABEL_COLORS_FILE = "label_colors.json";
inline constexpr const char* DEVICE_ORDER_FILE = "device_order.json";
inline constexpr const char* KNOWN_FILE = "known.json";
inline constexpr const char* PLAYED_FILE = "played.json";
inline constexpr const char* SKIPPED_FILE = "skipped.json";
inline constexpr const char* DEVICE_OVERRIDES_FILE = "device_overrides.json";
inline constexpr const char* WIFI_PHONES_FILE = "wifi_phones.json";

// A load: the content, or why the file could not be used. A missing file is
// no error (the content is empty then); a file that cannot be read, does not
// parse or has the wrong shape is.
template <class T>
struct StoreLoad {
  StoreLoad() = default;
  StoreLoad(T content_, std::string error_ = {}) : content(std::move(content_)), error(std::move(error_)) {}

  T content;
  std::string error;
  // Members left out because their value has the wrong type (the labelling
  // stores only): one Italian line each, for the log.
  std::vector<std::string> warnings;
  bool ok() const { return error.empty(); }
  explicit operator bool() const { return ok(); }
};

// A save: empty error on success.
struct StoreSave {
  std::string error;
  bool ok() const { return error.empty(); }
  explicit operator bool() const { return ok(); }
};

// One entry of "known.json", written when a serial is first listed.
struct RegistryEntry {
  std::string model;  // underscores already replaced by blanks
  std::string product;
  std::string transport_id;
  std::string usb_port;
  std::string label;
  std::vector<std::string> tags;
  double last_seen = 0;  // seconds since the Unix epoch

  // The JSON form, members in the order above.
  nlohmann::ordered_json to_dict() const;
  // Missing or mistyped members stay empty.
  static RegistryEntry from_dict(const nlohmann::ordered_json& entry);
};

// serial -> label text
StoreLoad<SerialMap> load_labels();
StoreSave save_labels(const SerialMap& labels);

// serial -> array of tag texts
StoreLoad<SerialMap> load_tags();
StoreSave save_tags(const SerialMap& tags);

// serial -> colour text, as the dashboard sent it
StoreLoad<SerialMap> load_label_colors();
StoreSave save_label_colors(const SerialMap& colors);

// serial -> integer position; a text holding a whole number ("3") loads as
// that number, any other value fails the load.
StoreLoad<SerialMap> load_device_order();
StoreSave save_device_order(const SerialMap& order);

// serial -> registry entry object (see RegistryEntry); entries load as
// written, unknown members included.
StoreLoad<SerialMap> load_known();
StoreSave save_known(const SerialMap& known);

// Sorted serials; a file holding anything but an array loads as empty, and
// members that are not texts are skipped.
StoreLoad<SerialList> load_played();
StoreSave save_played(const SerialList& serials);
StoreLoad<SerialList> load_skipped();
StoreSave save_skipped(const SerialList& serials);

// serial -> override object of the stream manager
StoreLoad<SerialMap> load_device_overrides();
StoreSave save_device_overrides(const SerialMap& overrides);

// The Wi-Fi phones' addresses ("IP:PORT", "[IPv6]:PORT"), read like the mark
// stores: sorted, without repeats, texts only.
StoreLoad<SerialList> load_wifi_phones();
StoreSave save_wifi_phones(const SerialList& addresses);

}  // namespace tessaro::config
