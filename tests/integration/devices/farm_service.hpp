// One simulated farm and one service run against it through the real adb
// server on 5037, which the service starts itself: a temporary HOME, the
// phones announcing themselves to that server, and clean-up of the service,
// the farm and the server at the end.
#pragma once

#include "harness.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessaro::testing {

class FarmService {
 public:
  // Kills any adb server on 5037 and starts the farm; error() says why
  // when it did not come up.
  explicit FarmService(int phones, std::vector<std::string> sim_args = {});
  ~FarmService();
  FarmService(const FarmService&) = delete;
  FarmService& operator=(const FarmService&) = delete;

  const std::string& error() const { return error_; }

  // Starts the service binary in the same HOME and waits until it answers;
  // `env` adds to or replaces its environment ("TESSARO_HOST", say), over
  // what set_service_env() set.
  bool start_service(const std::map<std::string, std::string>& env = {});
  // A further variable of the service's environment, from the next start.
  void set_service_env(std::string name, std::string value) { service_env_[std::move(name)] = std::move(value); }
  // The running service's process id, -1 when none runs.
  int service_pid() const { return service_ ? service_->pid() : -1; }
  // SIGTERM and the exit status (nullopt when it did not end in time).
  std::optional<int> stop_service();
  // The port the started service answers on (its "URL finale" line); 0
  // before start_service succeeded.
  int service_port() const { return service_port_; }

  std::string serial(int i) const { return "emulator-" + std::to_string(base_port_ + 2 * i - 1); }
  const std::filesystem::path& home() const { return home_.path(); }
  std::filesystem::path config_dir() const { return home_.path() / ".tessaro"; }

  // The service's REST API.
  HttpResult get(const std::string& path);
  HttpResult post(const std::string& path);
  // "data" of GET /api/devices (an empty array when the answer is not JSON).
  nlohmann::ordered_json devices();
  // The phone's record in "data", or null.
  nlohmann::ordered_json record(const std::string& serial);
  // Waits until the phone's record shows `status` and `error`.
  bool wait_for(const std::string& serial, const std::string& status, const std::string& error,
                std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Every session log line of the service so far.
  std::string log_text() const;
  bool wait_for_log(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Whether `log` (a log_text()) has a line of the phone's that contains
  // `message`; callers read the log once for many phones.
  static bool has_line_for(const std::string& log, const std::string& serial, const std::string& message);

  // The farm's own inspection and fault API.
  nlohmann::json sim_get(const std::string& path);
  nlohmann::json sim_post(const std::string& path, const nlohmann::json& body = nlohmann::json::object());

  // The test's own adb client, against the same server as the service.
  RunResult adb(std::vector<std::string> args);

  // For failure messages: the service's and the farm's output.
  std::string diagnostics() const;

 private:
  // One try at ports and start; false with error_ set when it failed.
  bool start_farm(const std::vector<std::string>& sim_args);

  TempDir home_;
  int phones_;
  int base_port_ = 0;
  int api_port_ = 0;
  int service_port_ = 0;
  std::unique_ptr<Child> sim_;
  std::unique_ptr<Child> service_;
  int service_runs_ = 0;
  std::map<std::string, std::string> service_env_;
  std::string error_;
};

}  // namespace tessaro::testing
