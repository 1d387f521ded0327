// The played and not-played marks: kept in two sets (which the tracker
// copies into every record at each listing), mirrored on the records and
// saved as sorted lists in "played.json" and "skipped.json".
#include <fmt/format.h>

#include "config/device_stores.hpp"
#include "devices/adb_manager.hpp"
#include "logging/log_manager.hpp"

namespace tessaro::devices {

namespace {

using Flag = bool DeviceState::*;

// Turns the store's result into the caller's outcome and logs only a write that succeeded. The
// callers change the set and the records first, so a failed save reports its error while the mark
// already holds in memory.
SaveOutcome saved(const config::StoreSave& save, const std::string& line, const std::string& serial) {
  if (!save.ok()) return SaveOutcome{false, save.error};
  logs().info(line, serial);
  return {};
}

// A std::set iterates in ascending order, so copying it is enough: marks added as "b", then "a"
// are saved as "a", "b".
config::SerialList sorted(const std::set<std::string>& marks) { return {marks.begin(), marks.end()}; }

// The set takes the serial even when no record exists for it; the record is changed only if found.
// The member pointer lets both kinds of mark share this code.
void mark(std::set<std::string>& marks, DeviceMap& devices, Flag flag, const std::string& serial, bool on) {
  if (on) marks.insert(serial);
  else marks.erase(serial);
  if (DeviceState* record = devices.find(serial)) record->*flag = on;
}

void clear(std::set<std::string>& marks, DeviceMap& devices, Flag flag) {
  marks.clear();
  for (auto& record : devices) record.*flag = false;
}

}  // namespace

SaveOutcome AdbManager::set_played(const std::string& serial, bool played) {
  mark(played_, devices_, &DeviceState::played, serial, played);
  return saved(config::save_played(sorted(played_)),
               played ? "Dispositivo segnato come giocato" : "Dispositivo rimosso dai giocati", serial);
}

SaveOutcome AdbManager::reset_played() {
  clear(played_, devices_, &DeviceState::played);
  // An empty list replaces the stored one; the log line carries no serial because it concerns all
  // phones.
  return saved(config::save_played({}), "Ripristinati tutti i dispositivi giocati", "");
}

SaveOutcome AdbManager::set_skipped(const std::string& serial, bool skipped) {
  mark(skipped_, devices_, &DeviceState::skipped, serial, skipped);
  return saved(config::save_skipped(sorted(skipped_)),
               skipped ? "Dispositivo segnato come non giocato" : "Dispositivo rimosso dai non giocati", serial);
}

SaveOutcome AdbManager::reset_skipped() {
  clear(skipped_, devices_, &DeviceState::skipped);
  return saved(config::save_skipped({}), "Ripristinati tutti i dispositivi non giocati", "");
}

}  // namespace tessaro::devices
