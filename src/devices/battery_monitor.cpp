// The battery reads; see battery_monitor.hpp.
#include "devices/battery_monitor.hpp"

#include <charconv>

#include "core/async_mutex.hpp"
#include "core/json_text.hpp"
#include "core/timing.hpp"
#include "devices/adb_command_line.hpp"
#include "devices/adb_manager.hpp"

namespace tessaro::devices {

namespace {

std::optional<int> integer(std::string_view text) {
  const std::string trimmed = core::trim(text);
  int value = 0;
  auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
  if (ec != std::errc() || end != trimmed.data() + trimmed.size() || trimmed.empty()) return std::nullopt;
  return value;
}

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

BatteryReading parse_dumpsys_battery(std::string_view output) {
  BatteryReading reading;
  while (!output.empty()) {
    const auto end = output.find('\n');
    const std::string line = core::trim(output.substr(0, end));
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    // Only the service state's own lines: "Max charging current" and the
    // like also hold a colon.
    if (line.rfind("level:", 0) == 0) {
      if (auto v = integer(std::string_view(line).substr(6)); v && *v >= 0 && *v <= 100) reading.level = v;
    } else if (line.rfind("temperature:", 0) == 0) {
      if (auto v = integer(std::string_view(line).substr(12))) reading.temperature_c = *v / 10.0;
    }
  }
  return reading;
}

BatteryMonitor::BatteryMonitor(AdbManager& adb, Hooks hooks) : adb_(adb), hooks_(std::move(hooks)) {
  if (!hooks_.sleep) hooks_.sleep = [](std::chrono::milliseconds d) { return core::sleep(d); };
  if (!hooks_.monotonic) hooks_.monotonic = monotonic_seconds;
}

std::optional<std::string> BatteryMonitor::next_due() const {
  const double now = hooks_.monotonic();
  std::optional<std::string> due;
  double oldest = 0;
  for (const DeviceState& record : adb_.devices()) {
    if (record.status != DeviceStatus::ONLINE) continue;
    auto it = last_attempt_.find(record.serial());
    // Never read: due first of all.
    const double at = it == last_attempt_.end() ? -1e18 : it->second;
    if (now - at < READ_INTERVAL_S) continue;
    if (!due || at < oldest) {
      due = record.serial();
      oldest = at;
    }
  }
  return due;
}

bool BatteryMonitor::runner_busy(const std::string& serial) { return adb_.phone_busy(serial); }

core::awaitable<bool> BatteryMonitor::read_next() {
  const std::optional<std::string> serial = next_due();
  if (!serial) co_return false;
  if (runner_busy(*serial)) co_return false;
  last_attempt_[*serial] = hooks_.monotonic();
  // The phone named in the arguments, not in the options: a read that finds
  // the phone gone leaves its status to the tracker's next listing.
  AdbCommandOptions options;
  options.timeout = READ_TIMEOUT_S;
  auto port = SERIAL_PORT.find(*serial);
  options.port = port == SERIAL_PORT.end() ? DEFAULT_ADB_PORT : port->second;
  auto result = co_await adb_.adb_command(adb_args("-s", *serial, "shell", "dumpsys battery"), std::move(options));
  // The record outlives any await: records are never removed.
  DeviceState* record = adb_.get_device(*serial);
  if (!record) co_return true;
  const BatteryReading reading = result.code == 0 ? parse_dumpsys_battery(result.out) : BatteryReading{};
  if (!reading.level) {
    // The last value stays on the card, marked stale.
    record->battery_read_failed = true;
    co_return true;
  }
  record->battery_level = *reading.level;
  record->battery_temperature = reading.temperature_c;
  record->battery_read_at = wall_time_now();
  record->battery_read_failed = false;
  co_return true;
}

core::awaitable<void> BatteryMonitor::run() {
  while (true) {
    const bool read = co_await read_next();
    co_await hooks_.sleep(read ? GAP : IDLE);
  }
}

}  // namespace tessaro::devices
