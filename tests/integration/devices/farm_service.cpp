// Start and clean-up of a farm and a service run; see farm_service.hpp.
#include "farm_service.hpp"

#include <csignal>
#include <fstream>

namespace tessaro::testing {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// The default server port: the service under test uses it, so the farm
// announces its phones there.
constexpr int ADB_SERVER_PORT = 5037;

// The "URL finale: http://127.0.0.1:P" line of the start-up log.
std::optional<int> served_port(const fs::path& startup_log) {
  const std::string log = read_file(startup_log);
  const std::string marker = "URL finale: http://127.0.0.1:";
  auto at = log.rfind(marker);
  if (at == std::string::npos) return std::nullopt;
  try {
    return std::stoi(log.substr(at + marker.size()));
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

FarmService::FarmService(int phones, std::vector<std::string> sim_args) : phones_(phones) {
  // A server of an earlier test would be shared with this one's service.
  adb({"kill-server"});
  // Emulator ports pair up as (console, adb): the phone listens on the odd
  // one. The farm's API takes the console port after the last phone, inside
  // the same free run, so that it cannot fall on a phone's port.
  // The ports were free when chosen, but a test running beside this one may
  // bind one of them before the farm does: then the farm starts again on
  // other ports.
  for (int attempt = 0; attempt < 3; ++attempt) {
    error_.clear();
    if (start_farm(sim_args)) return;
    if (error_.find("Address already in use") == std::string::npos) return;
  }
}

bool FarmService::start_farm(const std::vector<std::string>& sim_args) {
  const int run = free_port(2 * phones_ + 2);
  base_port_ = run % 2 == 0 ? run + 1 : run;
  api_port_ = base_port_ + 2 * phones_ - 1;
  if (!run) {
    error_ = "no free ports";
    return false;
  }
  std::vector<std::string> argv = {sim_binary(),
                                   "--phones", std::to_string(phones_),
                                   "--base-port", std::to_string(base_port_),
                                   "--api-port", std::to_string(api_port_),
                                   "--adb-port", std::to_string(ADB_SERVER_PORT),
                                   "--state-dir", (home() / "farm").string()};
  argv.insert(argv.end(), sim_args.begin(), sim_args.end());
  sim_ = std::make_unique<Child>(argv, std::map<std::string, std::string>{}, home() / "sim.log");
  const bool ready = wait_until(
      [&] { return sim_->output().find("tessaro-sim ready") != std::string::npos || !sim_->running(); },
      std::chrono::seconds(60));
  if (ready && sim_->running()) return true;
  error_ = "tessaro-sim did not start:\n" + sim_->output();
  if (sim_->running()) sim_->signal(SIGKILL);
  sim_.reset();
  return false;
}

FarmService::~FarmService() {
  stop_service();
  if (sim_ && sim_->running()) {
    sim_->signal(SIGTERM);
    if (!sim_->wait(std::chrono::seconds(20))) sim_->signal(SIGKILL);
  }
  adb({"kill-server"});
}

bool FarmService::start_service(const std::map<std::string, std::string>& extra_env) {
  ++service_runs_;
  const int base = free_port(3);
  std::map<std::string, std::string> env = {
      {"HOME", home().string()},
      {"TESSARO_BROWSER", "none"},
      {"TESSARO_PORT", std::to_string(base)},
      {"TESSARO_POLL_INTERVAL_S", "1"},
      // The server's own emulator scan stays off 5555 and up, where other
      // programs' emulators may listen: this farm announces its phones.
      {"ADB_LOCAL_TRANSPORT_MAX_PORT", "5553"},
      {"DISPLAY", ""},
      {"WAYLAND_DISPLAY", ""}};
  for (const auto& [name, value] : service_env_) env[name] = value;
  for (const auto& [name, value] : extra_env) env[name] = value;
  const fs::path startup_log = config_dir() / "tessaro.log";
  std::error_code ec;
  fs::remove(startup_log, ec);
  service_ = std::make_unique<Child>(std::vector<std::string>{tessaro_binary()}, env,
                                     home() / ("service-" + std::to_string(service_runs_) + ".txt"));
  const bool up = wait_until(
      [&] {
        if (!service_->running()) return true;
        auto port = served_port(startup_log);
        if (!port) return false;
        service_port_ = *port;
        return http_get("http://127.0.0.1:" + std::to_string(service_port_) + "/api/version").status == 200;
      },
      std::chrono::seconds(60));
  if (!up || !service_->running()) {
    error_ = "the service did not start:\n" + service_->output() + read_file(startup_log);
    return false;
  }
  return true;
}

std::optional<int> FarmService::stop_service() {
  if (!service_) return std::nullopt;
  std::optional<int> status;
  if (service_->running()) {
    service_->signal(SIGTERM);
    status = service_->wait(std::chrono::seconds(30));
    if (!status) service_->signal(SIGKILL);
  }
  service_.reset();
  return status;
}

HttpResult FarmService::get(const std::string& path) {
  return http_get("http://127.0.0.1:" + std::to_string(service_port_) + path);
}

HttpResult FarmService::post(const std::string& path) {
  return http_request("POST", "http://127.0.0.1:" + std::to_string(service_port_) + path);
}

ordered_json FarmService::devices() {
  auto answer = ordered_json::parse(get("/api/devices").body, nullptr, false);
  if (!answer.is_object() || !answer.contains("data") || !answer["data"].is_array()) return ordered_json::array();
  return answer["data"];
}

ordered_json FarmService::record(const std::string& serial) {
  for (auto& r : devices())
    if (r.value("serial", "") == serial) return r;
  return nullptr;
}

bool FarmService::wait_for(const std::string& serial, const std::string& status, const std::string& error,
                           std::chrono::milliseconds limit) {
  return wait_until(
      [&] {
        auto r = record(serial);
        return r.is_object() && r.value("status", "") == status && r.value("error", "") == error;
      },
      limit);
}

std::string FarmService::log_text() const {
  std::string text;
  std::error_code ec;
  const fs::path logs = config_dir() / "logs";
  if (!fs::is_directory(logs, ec)) return text;
  for (const auto& entry : fs::directory_iterator(logs, ec))
    if (entry.path().extension() == ".log") text += read_file(entry.path());
  return text;
}

bool FarmService::wait_for_log(const std::string& text, std::chrono::milliseconds limit) {
  return wait_until([&] { return log_text().find(text) != std::string::npos; }, limit);
}

bool FarmService::has_line_for(const std::string& log, const std::string& serial, const std::string& message) {
  for (std::size_t at = log.find(message); at != std::string::npos; at = log.find(message, at + 1)) {
    const std::size_t line_start = log.rfind('\n', at);
    const std::size_t from = line_start == std::string::npos ? 0 : line_start;
    if (log.substr(from, at - from).find(serial + " ") != std::string::npos) return true;
  }
  return false;
}

nlohmann::json FarmService::sim_get(const std::string& path) {
  auto r = http_get("http://127.0.0.1:" + std::to_string(api_port_) + path);
  return nlohmann::json::parse(r.body, nullptr, false);
}

nlohmann::json FarmService::sim_post(const std::string& path, const nlohmann::json& body) {
  auto r = http_request("POST", "http://127.0.0.1:" + std::to_string(api_port_) + path,
                        {"Content-Type: application/json"}, body.dump());
  return nlohmann::json::parse(r.body, nullptr, false);
}

RunResult FarmService::adb(std::vector<std::string> args) {
  std::vector<std::string> argv = {"adb"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, {{"HOME", home().string()}}, std::chrono::seconds(30));
}

std::string FarmService::diagnostics() const {
  std::string text = "--- service log ---\n" + log_text();
  if (sim_) text += "--- farm ---\n" + sim_->output();
  return text;
}

}  // namespace tessaro::testing
