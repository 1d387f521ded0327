// The real ScriptPhones, over the AdbManager.
#include "automation/script_phones.hpp"

#include <algorithm>
#include <chrono>

#include "core/timing.hpp"
#include "devices/adb_manager.hpp"

namespace tessaro::automation {

core::awaitable<devices::PhoneOutcome> AdbScriptPhones::run(std::string serial, std::string command,
                                                            double timeout) {
  co_return co_await adb_.shell_outcome(std::move(serial), std::move(command), timeout);
}

core::awaitable<void> AdbScriptPhones::sleep(double seconds) {
  // Negative pauses become zero and fractions of a millisecond are cut: 0.0015 s waits 1 ms.
  const auto ms = std::chrono::milliseconds(static_cast<long long>(std::max(0.0, seconds) * 1000.0));
  co_await core::sleep(ms);
}

double AdbScriptPhones::now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace tessaro::automation
