// A simulated farm and its own adb server for one test: a temporary HOME,
// free ports for the phones, the API and the server, and clean-up of both
// processes at the end.
#pragma once

#include "harness.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tessaro::testing {

// `span` free ports in a row below the range the system hands out to client
// sockets (32768 and up), so that no connection takes one before it is bound.
int free_low_ports(int span = 1);

struct SimFarmOptions {
    int phones = 4;
    std::vector<std::string> extra_args = {};  // more tessaro-sim options
    // true: the adb server runs first and the phones announce themselves;
    // false: the farm runs first, silent, and the server finds it by its port scan.
    bool announce = true;
};

class SimFarm {
public:
    explicit SimFarm(SimFarmOptions options = {});
    ~SimFarm();

    // Empty when both the farm and the adb server are up; the reason otherwise.
    const std::string& error() const { return error_; }

    RunResult adb(std::vector<std::string> args, std::chrono::milliseconds limit = std::chrono::seconds(60));
    // The same with `input` on adb's standard input.
    RunResult adb_with_input(const std::vector<std::string>& args, const std::string& input);
    // A long-running adb command (the scrcpy server's shell) with its output in `log`.
    std::unique_ptr<Child> adb_child(std::vector<std::string> args, const std::filesystem::path& log);
    std::string serial(int i) const { return "emulator-" + std::to_string(port(i) - 1); }
    int port(int i) const { return base_port_ + 2 * i; }
    int adb_port() const { return adb_port_; }
    const std::filesystem::path& home() const { return home_.path(); }
    std::string farm_output() const { return sim_ ? sim_->output() : std::string(); }
    // Sends `sig` to tessaro-sim and returns its exit status (nullopt: still running after 30 s).
    std::optional<int> end_farm(int sig);

    // serial -> state from `adb devices`, this farm's phones only.
    std::map<std::string, std::string> device_states();
    // Waits until `adb devices` shows the phone in `state` ("" = absent).
    bool wait_for_state(const std::string& serial, const std::string& state,
                        std::chrono::milliseconds limit = std::chrono::seconds(30));

    nlohmann::json api_get(const std::string& path);
    nlohmann::json api_post(const std::string& path, const nlohmann::json& body = nlohmann::json::object());

private:
    // One try at ports and start; false with error_ set when it failed.
    bool start(const SimFarmOptions& options);
    // Ends the farm and its adb server, if they run.
    void stop();

    TempDir home_;
    int phones_;
    int base_port_ = 0;
    int adb_port_ = 0;
    int api_port_ = 0;
    std::unique_ptr<Child> sim_;
    std::string error_;
    std::map<std::string, std::string> adb_env_;
};

}  // namespace tessaro::testing
