// `BulkActionRunner`: one action over many phones at once (install an APK,
// run a shell command, push a file, reboot, wake, sleep), over the selected
// online phones or, when none is selected, every online phone. Installs,
// commands and pushes share one semaphore of `max_concurrent` permits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "automation/bulk_progress.hpp"
#include "core/asio.hpp"
#include "core/semaphore.hpp"
#include "core/task.hpp"
#include "devices/phone_outcome.hpp"

namespace tessaro::devices {
class AdbManager;
}

namespace tessaro::automation {

using core::awaitable;

inline constexpr const char* BULK_DEFAULT_REMOTE_PATH = "/sdcard/";

// Where one phone stands in one bulk operation.
enum class BulkPhoneState { queued, running, ok, failed };
const char* bulk_phone_state_text(BulkPhoneState state);

// One phone's step, reported as it happens (the dashboard's live table).
struct BulkPhoneEvent {
  std::uint64_t operation_id = 0;  // one per call of an operation
  std::string operation;           // "install_apk", "push_file", "shell", "reboot", "wake", "sleep"
  std::string serial;
  BulkPhoneState state = BulkPhoneState::queued;
  std::string detail;  // the outcome's text when it failed, or the command's output
  std::size_t total = 0;
  std::size_t completed = 0;  // phones finished in this operation so far

  // {"type": "bulk_progress", "operation_id", "operation", "serial", "state",
  //  "detail", "total", "completed"}.
  nlohmann::ordered_json to_json() const;
};

class BulkActionRunner {
 public:
  static constexpr std::size_t DEFAULT_MAX_CONCURRENT = 6;
  static constexpr double INSTALL_TIMEOUT_S = 120.0;
  static constexpr double PUSH_TIMEOUT_S = 120.0;
  static constexpr double SHELL_TIMEOUT_S = 8.0;
  static constexpr std::size_t SHELL_LOG_CHARS = 200;
  static constexpr auto SHUTDOWN_LIMIT = std::chrono::seconds(5);

  BulkActionRunner(devices::AdbManager& adb, std::size_t max_concurrent = DEFAULT_MAX_CONCURRENT);
  BulkActionRunner(const BulkActionRunner&) = delete;
  BulkActionRunner& operator=(const BulkActionRunner&) = delete;

  // The given serials unchanged; when there are none, the online selected
  // phones in device-map order, or every online phone when none is selected.
  std::vector<std::string> select_targets(const std::vector<std::string>& serials = {}) const;

  awaitable<BulkProgress> install_apk(std::string apk_path, std::vector<std::string> serials = {},
                                      std::function<void(const BulkProgress&)> on_progress = {});
  // BulkProgress's form (each phone's outcome: "ok", "fallito: …",
  // "scaduto dopo 8 s", "telefono non trovato") with "outputs": serial ->
  // the command's output, in order of completion.
  awaitable<nlohmann::ordered_json> run_shell(std::string command, std::vector<std::string> serials = {});
  awaitable<BulkProgress> push_file(std::string local_path, std::string remote_path = BULK_DEFAULT_REMOTE_PATH,
                                    std::vector<std::string> serials = {});
  // Each phone's outcome, as the live table shows it.
  awaitable<BulkProgress> reboot_all(std::vector<std::string> serials = {});
  awaitable<BulkProgress> wake_all(std::vector<std::string> serials = {});
  awaitable<BulkProgress> sleep_all(std::vector<std::string> serials = {});

  // Receives every phone's steps of every operation; set before serving.
  void set_observer(std::function<void(const BulkPhoneEvent&)> observer) { observer_ = std::move(observer); }

  // Cancels every phone's task of the running operations and waits for
  // them (the operations then answer with what they have), and refuses new
  // ones: nothing of the runner may run on once the service is going away.
  awaitable<void> shutdown();

  std::size_t max_concurrent() const { return max_concurrent_; }
  // Permits free right now (all of them before the first operation).
  std::size_t available_permits() const { return semaphore_ ? semaphore_->available() : max_concurrent_; }

 private:
  struct Operation;

  // The semaphore lives on the loop of the first operation (the service
  // loop): the runner is built before that loop runs.
  awaitable<core::AsyncSemaphore::Permit> permit();
  Operation begin(const char* name, const std::vector<std::string>& targets);
  void emit(const Operation& op, const std::string& serial, BulkPhoneState state, std::string detail = {});
  // Runs `per_phone` for every target at once and waits for all.
  awaitable<void> for_each(const std::vector<std::string>& targets,
                           std::function<awaitable<void>(std::string serial)> per_phone);
  awaitable<BulkProgress> plain_all(const char* name, std::vector<std::string> serials,
                                    std::function<awaitable<devices::PhoneOutcome>(std::string serial)> action);

  devices::AdbManager& adb_;
  std::size_t max_concurrent_;
  std::optional<core::AsyncSemaphore> semaphore_;
  std::function<void(const BulkPhoneEvent&)> observer_;
  std::uint64_t next_operation_ = 1;
  std::vector<core::Task> active_;  // every phone's task of the running operations
  bool stopped_ = false;
};

}  // namespace tessaro::automation

namespace tessaro::automation {

// Where a push may write on a phone: below /sdcard/ or /data/local/tmp/,
// never with "..". `path` as the user gave it, white space already trimmed.
bool remote_path_allowed(std::string_view path);

}  // namespace tessaro::automation
