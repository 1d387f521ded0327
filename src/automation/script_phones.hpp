// What the script engine needs of the phones: a shell command through the
// adb runner, a pause and a monotonic clock. The real one goes through the
// AdbManager; unit tests give a scripted phone with a virtual clock.
#pragma once

#include <string>

#include "core/asio.hpp"
#include "devices/phone_outcome.hpp"

namespace tessaro::devices {
class AdbManager;
}

namespace tessaro::automation {

class ScriptPhones {
 public:
  virtual ~ScriptPhones() = default;
  // The command's real outcome, its trimmed standard output in `output`.
  virtual core::awaitable<devices::PhoneOutcome> run(std::string serial, std::string command, double timeout) = 0;
  virtual core::awaitable<void> sleep(double seconds) = 0;
  // Monotonic seconds.
  virtual double now() = 0;
};

// Over the adb runner, in the phone's "shell" queue.
class AdbScriptPhones : public ScriptPhones {
 public:
  explicit AdbScriptPhones(devices::AdbManager& adb) : adb_(adb) {}
  core::awaitable<devices::PhoneOutcome> run(std::string serial, std::string command, double timeout) override;
  core::awaitable<void> sleep(double seconds) override;
  double now() override;

 private:
  devices::AdbManager& adb_;
};

}  // namespace tessaro::automation
