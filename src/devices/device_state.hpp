// The record the program keeps for every phone it has seen: the facts adb
// reports, its connection status, the user's labelling and the run-time flags
// other subsystems set on it, with the JSON form the dashboard receives.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tessaro::devices {

inline constexpr int DEFAULT_ADB_PORT = 5037;

enum class DeviceStatus { ONLINE, OFFLINE, UNAUTHORIZED, DISCONNECTED };

// "online", "offline", "unauthorized", "disconnected".
std::string_view status_text(DeviceStatus status);

// Facts from the long device listing.
struct DeviceInfo {
  std::string serial;
  std::string model;  // underscores already replaced by blanks
  std::string product;
  std::string transport_id;
  std::string usb_port;
};

// Wall-clock seconds since the Unix epoch.
double wall_time_now();

// A battery value older than this (or a failed latest read) is stale.
inline constexpr double BATTERY_STALE_AFTER_S = 180.0;

struct DeviceState {
  DeviceInfo info;
  std::string label;
  std::string label_color;
  std::vector<std::string> tags;
  int order = 0;
  DeviceStatus status = DeviceStatus::DISCONNECTED;
  bool screen_on = true;
  int battery_level = -1;  // percent, -1 until a read succeeds
  // Degrees Celsius from the last good read.
  std::optional<double> battery_temperature;
  // Wall-clock time of the last good read (0: none yet), and whether the
  // latest read failed; together they tell whether the card's value is stale.
  double battery_read_at = 0.0;
  bool battery_read_failed = false;
  bool streaming = false;
  double last_seen = wall_time_now();
  bool selected = false;
  bool played = false;
  bool skipped = false;
  bool autoclick = false;
  // The phone's screen is in its native window instead of the grid.
  bool native_window = false;
  // The operator stopped the video: it stays stopped (the supervisor leaves
  // the phone alone) until the operator starts it again. Kept in memory
  // only, so a restart of the service shows every phone again.
  bool video_stopped = false;
  std::string error;
  // A standing reason of the stream side (no scrcpy-server file the phone
  // can run), set and cleared there; the listing poll clears only `error`.
  // The JSON "error" shows it while `error` is empty.
  std::string stream_problem;
  int stream_failures = 0;
  double next_stream_attempt = 0.0;
  int adb_port = DEFAULT_ADB_PORT;
  // The PC whose adb server lists the phone: empty for the local server.
  // A remote phone's id (`info.serial`) is "PC:serial", unique across PCs;
  // `adb_serial` is the serial that PC's server knows it by.
  std::string host;
  std::string adb_serial;

  const std::string& serial() const { return info.serial; }
  // The label, else the model, else the serial.
  std::string display_name() const;
  // The 18 members the dashboard reads, in their fixed order, then the
  // battery's temperature and staleness, the native-window mark and the
  // operator's stop of the video.
  nlohmann::ordered_json to_dict() const;
};

// Serials whose screen the user switched off: a stream starting for one of
// them must not wake it. Touched only on the service loop.
extern std::set<std::string> SCREEN_OFF_REQUESTED;

// serial -> record, iterated in insertion order (the order the dashboard
// shows). Records are never removed, and references to them stay valid while
// others are added, so a task may keep a DeviceState& across a co_await.
class DeviceMap {
 public:
  using Records = std::deque<DeviceState>;

  DeviceState* find(std::string_view serial);
  const DeviceState* find(std::string_view serial) const;
  bool contains(std::string_view serial) const { return find(serial) != nullptr; }
  // Adds the record unless its serial is already there; returns the stored one.
  DeviceState& insert(DeviceState record);
  std::size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }

  Records::iterator begin() { return records_.begin(); }
  Records::iterator end() { return records_.end(); }
  Records::const_iterator begin() const { return records_.begin(); }
  Records::const_iterator end() const { return records_.end(); }

 private:
  // Heterogeneous lookup: find() with a string_view builds no string.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  Records records_;
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> index_;
};

}  // namespace tessaro::devices
