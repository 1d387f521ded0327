// Bulk actions over the selected phones; see bulk_action_runner.hpp.
#include "automation/bulk_action_runner.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/json_text.hpp"
#include "core/task.hpp"
#include "core/timing.hpp"
#include "devices/adb_command_line.hpp"
#include "devices/adb_manager.hpp"
#include "logging/log_manager.hpp"
#include "platform/utf8_path.hpp"

namespace tessaro::automation {

using logging::logs;

namespace {

std::string trimmed(const std::string& text) { return core::trim(text); }

// The first `limit` characters of UTF-8 text (a log line must not end in
// half a character).
std::string utf8_prefix(const std::string& text, std::size_t limit) {
  std::size_t chars = 0, i = 0;
  for (; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) != 0x80) {
      if (chars == limit) break;
      ++chars;
    }
  }
  return text.substr(0, i);
}

// An install or push holds its phone for up to two minutes. In the phone's
// "shell" queue it would hold up that phone's stream start and presses, so
// transfers queue apart and the semaphore bounds how many run at once.
devices::AdbCommandOptions transfer_options(const std::string& serial, double timeout) {
  devices::AdbCommandOptions opts = devices::AdbCommandOptions::for_serial(serial, timeout);
  opts.priority = devices::LOCK_TRANSFER;
  return opts;
}

bool is_regular_file(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(platform::path_from_utf8(path), ec);
}

}  // namespace

const char* bulk_phone_state_text(BulkPhoneState state) {
  switch (state) {
    case BulkPhoneState::queued: return "queued";
    case BulkPhoneState::running: return "running";
    case BulkPhoneState::ok: return "ok";
    case BulkPhoneState::failed: return "failed";
  }
  return "queued";
}

nlohmann::ordered_json BulkPhoneEvent::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["type"] = "bulk_progress";
  out["operation_id"] = operation_id;
  out["operation"] = operation;
  out["serial"] = serial;
  out["state"] = bulk_phone_state_text(state);
  out["detail"] = detail;
  out["total"] = total;
  out["completed"] = completed;
  return out;
}

struct BulkActionRunner::Operation {
  std::uint64_t id = 0;
  std::string name;
  std::size_t total = 0;
  std::size_t completed = 0;
};

BulkActionRunner::BulkActionRunner(devices::AdbManager& adb, std::size_t max_concurrent)
    : adb_(adb), max_concurrent_(max_concurrent == 0 ? 1 : max_concurrent) {}

std::vector<std::string> BulkActionRunner::select_targets(const std::vector<std::string>& serials) const {
  if (!serials.empty()) return serials;
  std::vector<std::string> selected, online;
  for (const devices::DeviceState& record : adb_.devices()) {
    if (record.status != devices::DeviceStatus::ONLINE) continue;
    online.push_back(record.serial());
    if (record.selected) selected.push_back(record.serial());
  }
  return selected.empty() ? online : selected;
}

awaitable<core::AsyncSemaphore::Permit> BulkActionRunner::permit() {
  if (!semaphore_) {
    auto executor = co_await boost::asio::this_coro::executor;
    semaphore_.emplace(executor, max_concurrent_);
  }
  co_return co_await semaphore_->acquire();
}

BulkActionRunner::Operation BulkActionRunner::begin(const char* name, const std::vector<std::string>& targets) {
  Operation op;
  op.id = next_operation_++;
  op.name = name;
  op.total = targets.size();
  for (const auto& serial : targets) emit(op, serial, BulkPhoneState::queued);
  return op;
}

void BulkActionRunner::emit(const Operation& op, const std::string& serial, BulkPhoneState state,
                            std::string detail) {
  if (!observer_) return;
  BulkPhoneEvent event;
  event.operation_id = op.id;
  event.operation = op.name;
  event.serial = serial;
  event.state = state;
  event.detail = std::move(detail);
  event.total = op.total;
  event.completed = op.completed;
  // A dashboard's trouble must never stop the phones' work.
  try {
    observer_(event);
  } catch (...) {
  }
}

awaitable<void> BulkActionRunner::for_each(const std::vector<std::string>& targets,
                                           std::function<awaitable<void>(std::string serial)> per_phone) {
  if (stopped_) co_return;
  auto executor = co_await boost::asio::this_coro::executor;
  std::erase_if(active_, [](const core::Task& task) { return task.done(); });
  std::vector<core::Task> mine;
  mine.reserve(targets.size());
  for (const auto& serial : targets) {
    // A failure of one phone ends its own task only; the others go on.
    mine.push_back(core::Task::spawn(
        executor, [&per_phone, serial]() -> awaitable<void> { co_await per_phone(serial); }, "bulk " + serial));
    active_.push_back(mine.back());
  }
  for (const core::Task& task : mine) co_await task.join();
}

awaitable<void> BulkActionRunner::shutdown() {
  stopped_ = true;
  std::vector<core::Task> running = std::move(active_);
  active_.clear();
  for (core::Task& task : running) task.cancel();
  for (const core::Task& task : running) co_await task.join(SHUTDOWN_LIMIT);
}

awaitable<BulkProgress> BulkActionRunner::install_apk(std::string apk_path, std::vector<std::string> serials,
                                                      std::function<void(const BulkProgress&)> on_progress) {
  const std::vector<std::string> targets = select_targets(serials);
  BulkProgress progress(targets.size());
  logs().info(fmt::format("Installazione APK su {} dispositivi: {}", targets.size(), apk_path));
  if (!is_regular_file(apk_path)) {
    logs().error(fmt::format("File APK non trovato: {}", apk_path));
    co_return progress;
  }
  Operation op = begin("install_apk", targets);
  co_await for_each(targets, [&](std::string serial) -> awaitable<void> {
    auto held = co_await permit();
    logs().info("Installazione in corso...", serial);
    emit(op, serial, BulkPhoneState::running);
    devices::AdbCommandOptions opts = transfer_options(serial, INSTALL_TIMEOUT_S);
    auto result = co_await adb_.adb_command(devices::adb_args("install", "-r", "-d", apk_path), std::move(opts));
    ++op.completed;
    if (result.code == 0 && result.out.find("Success") != std::string::npos) {
      progress.report(serial, "ok");
      logs().success("APK installato", serial);
      emit(op, serial, BulkPhoneState::ok);
    } else {
      std::string message = trimmed(result.err);
      if (message.empty()) message = trimmed(result.out);
      if (message.empty()) message = "errore sconosciuto";
      progress.report(serial, message);
      logs().error(fmt::format("Installazione fallita: {}", message), serial);
      emit(op, serial, BulkPhoneState::failed, message);
    }
    if (on_progress) on_progress(progress);
  });
  co_return progress;
}

awaitable<nlohmann::ordered_json> BulkActionRunner::run_shell(std::string command, std::vector<std::string> serials) {
  const std::vector<std::string> targets = select_targets(serials);
  logs().info(fmt::format("Esecuzione comando su {} dispositivi: {}", targets.size(), command));
  BulkProgress progress(targets.size());
  nlohmann::ordered_json outputs = nlohmann::ordered_json::object();
  Operation op = begin("shell", targets);
  co_await for_each(targets, [&](std::string serial) -> awaitable<void> {
    auto held = co_await permit();
    emit(op, serial, BulkPhoneState::running);
    devices::PhoneOutcome outcome = co_await adb_.shell_outcome(serial, command, SHELL_TIMEOUT_S);
    ++op.completed;
    outputs[serial] = outcome.output;
    progress.report(serial, outcome.text);
    if (outcome.ok()) {
      logs().info("Output: " + utf8_prefix(outcome.output, SHELL_LOG_CHARS), serial);
      emit(op, serial, BulkPhoneState::ok, outcome.output);
    } else {
      logs().warn("Comando: " + utf8_prefix(outcome.text, SHELL_LOG_CHARS), serial);
      emit(op, serial, BulkPhoneState::failed, outcome.text);
    }
  });
  nlohmann::ordered_json answer = progress.to_dict();
  answer["outputs"] = std::move(outputs);
  co_return answer;
}

awaitable<BulkProgress> BulkActionRunner::push_file(std::string local_path, std::string remote_path,
                                                    std::vector<std::string> serials) {
  const std::vector<std::string> targets = select_targets(serials);
  BulkProgress progress(targets.size());
  logs().info(fmt::format("Push file su {} dispositivi: {} \u2192 {}", targets.size(), local_path, remote_path));
  Operation op = begin("push_file", targets);
  co_await for_each(targets, [&](std::string serial) -> awaitable<void> {
    auto held = co_await permit();
    emit(op, serial, BulkPhoneState::running);
    devices::AdbCommandOptions opts = transfer_options(serial, PUSH_TIMEOUT_S);
    auto result = co_await adb_.adb_command(devices::adb_args("push", local_path, remote_path), std::move(opts));
    ++op.completed;
    if (result.code == 0) {
      progress.report(serial, "ok");
      logs().success("File trasferito", serial);
      emit(op, serial, BulkPhoneState::ok);
    } else {
      std::string message = trimmed(result.err);
      if (message.empty()) message = "errore";
      progress.report(serial, message);
      logs().error(fmt::format("Push fallito: {}", message), serial);
      emit(op, serial, BulkPhoneState::failed, message);
    }
  });
  co_return progress;
}

awaitable<BulkProgress> BulkActionRunner::plain_all(const char* name, std::vector<std::string> targets,
                                                    std::function<awaitable<devices::PhoneOutcome>(std::string)> action) {
  BulkProgress progress(targets.size());
  Operation op = begin(name, targets);
  co_await for_each(targets, [&](std::string serial) -> awaitable<void> {
    emit(op, serial, BulkPhoneState::running);
    devices::PhoneOutcome outcome = co_await action(serial);
    ++op.completed;
    progress.report(serial, outcome.text);
    emit(op, serial, outcome.ok() ? BulkPhoneState::ok : BulkPhoneState::failed, outcome.ok() ? "" : outcome.text);
  });
  co_return progress;
}

awaitable<BulkProgress> BulkActionRunner::reboot_all(std::vector<std::string> serials) {
  std::vector<std::string> targets = select_targets(serials);
  logs().info(fmt::format("Riavvio di {} dispositivi", targets.size()));
  co_return co_await plain_all("reboot", std::move(targets), [this](std::string serial) {
    return adb_.reboot(std::move(serial));
  });
}

awaitable<BulkProgress> BulkActionRunner::wake_all(std::vector<std::string> serials) {
  co_return co_await plain_all("wake", select_targets(serials), [this](std::string serial) {
    return adb_.screen_on(std::move(serial));
  });
}

awaitable<BulkProgress> BulkActionRunner::sleep_all(std::vector<std::string> serials) {
  co_return co_await plain_all("sleep", select_targets(serials), [this](std::string serial) {
    return adb_.screen_off(std::move(serial));
  });
}

}  // namespace tessaro::automation

namespace tessaro::automation {

bool remote_path_allowed(std::string_view path) {
  if (path.find("..") != std::string_view::npos) return false;
  return path.starts_with("/sdcard/") || path.starts_with("/data/local/tmp/");
}

}  // namespace tessaro::automation
