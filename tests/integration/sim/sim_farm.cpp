// Start and clean-up of a farm and its adb server.
#include "sim_farm.hpp"

#include <csignal>
#include <fstream>
#include <random>
#include <sstream>

namespace tessaro::testing {

namespace {

// The lowest odd emulator port from 5555 with `span` free ports after it: the
// adb server's own scan starts at 5555, and every foreign port it passes on
// the way (another farm, a stuck listener) is a chance for it to stall.
int free_scan_base(int span) {
    for (int base = 5555; base < 9000; base += 2) {
        bool all = true;
        for (int p = base; p < base + span && all; ++p) all = PortBlocker(p).ok();
        if (all) return base;
    }
    return 0;
}

}  // namespace

int free_low_ports(int span) {
    std::random_device rd;
    std::uniform_int_distribution<int> pick(10001, 32000 - span);
    for (int attempt = 0; attempt < 500; ++attempt) {
        int base = pick(rd) | 1;
        bool all = true;
        for (int p = base; p < base + span && all; ++p) all = PortBlocker(p).ok();
        if (all) return base;
    }
    return 0;
}

SimFarm::SimFarm(SimFarmOptions options) : phones_(options.phones) {
    // The ports were free when chosen, but a test running beside this one
    // may bind one of them before the farm does: then the farm starts again
    // on other ports.
    for (int attempt = 0; attempt < 3; ++attempt) {
        error_.clear();
        if (start(options)) return;
        if (error_.find("Address already in use") == std::string::npos) return;
        stop();
    }
}

bool SimFarm::start(const SimFarmOptions& options) {
    // Room for two phones more, which tests may add to the running farm.
    int span = 2 * phones_ + 4;
    base_port_ = options.announce ? free_low_ports(span) : free_scan_base(span);
    adb_port_ = free_low_ports(1);
    api_port_ = free_low_ports(1);
    if (!base_port_ || !adb_port_ || !api_port_) {
        error_ = "no free ports";
        return false;
    }
    // The server's own scan covers 5555 up to this port: empty while the
    // phones announce themselves, so that phones of other farms stay out.
    int scan_end = options.announce ? 5553 : port(phones_ - 1);
    adb_env_ = {{"HOME", home_.path().string()},
                {"ANDROID_ADB_SERVER_PORT", std::to_string(adb_port_)},
                {"ADB_LOCAL_TRANSPORT_MAX_PORT", std::to_string(scan_end)}};

    auto start_server = [&] {
        auto r = adb({"start-server"});
        if (r.status != 0) error_ = "adb start-server: " + r.output;
    };
    if (options.announce) start_server();
    if (!error_.empty()) return false;

    std::vector<std::string> argv = {SIM_UNDER_TEST,
                                     "--phones", std::to_string(phones_),
                                     "--base-port", std::to_string(base_port_),
                                     "--api-port", std::to_string(api_port_),
                                     "--adb-port", std::to_string(adb_port_),
                                     "--state-dir", (home_.path() / "farm").string()};
    if (!options.announce) argv.push_back("--no-announce");
    argv.insert(argv.end(), options.extra_args.begin(), options.extra_args.end());
    sim_ = std::make_unique<Child>(argv, std::map<std::string, std::string>{}, home_.path() / "sim.log");
    bool ready = wait_until([&] { return sim_->output().find("tessaro-sim ready") != std::string::npos || !sim_->running(); },
                            std::chrono::seconds(60));
    if (!ready || !sim_->running()) {
        error_ = "tessaro-sim did not start:\n" + sim_->output();
        return false;
    }
    if (!options.announce) start_server();
    return error_.empty();
}

void SimFarm::stop() {
    if (adb_port_) adb({"kill-server"}, std::chrono::seconds(20));
    if (sim_ && sim_->running()) {
        sim_->signal(SIGTERM);
        if (!sim_->wait(std::chrono::seconds(20))) sim_->signal(SIGKILL);
    }
    sim_.reset();
}

SimFarm::~SimFarm() { stop(); }

std::optional<int> SimFarm::end_farm(int sig) {
    if (!sim_) return std::nullopt;
    sim_->signal(sig);
    return sim_->wait(std::chrono::seconds(30));
}

RunResult SimFarm::adb(std::vector<std::string> args, std::chrono::milliseconds limit) {
    std::vector<std::string> argv = {"adb", "-P", std::to_string(adb_port_)};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, adb_env_, limit);
}

RunResult SimFarm::adb_with_input(const std::vector<std::string>& args, const std::string& input) {
    auto file = home_.path() / "stdin.txt";
    {
        std::ofstream(file, std::ios::binary) << input;
    }
    // The harness gives children no stdin; a shell redirect does.
    std::string command = "exec adb -P " + std::to_string(adb_port_);
    for (const auto& a : args) command += " '" + a + "'";
    command += " < '" + file.string() + "'";
    return run({"sh", "-c", command}, adb_env_);
}

std::unique_ptr<Child> SimFarm::adb_child(std::vector<std::string> args, const std::filesystem::path& log) {
    std::vector<std::string> argv = {"adb", "-P", std::to_string(adb_port_)};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Child>(argv, adb_env_, log);
}

std::map<std::string, std::string> SimFarm::device_states() {
    std::map<std::string, std::string> out;
    auto r = adb({"devices"}, std::chrono::seconds(30));
    std::istringstream lines(r.output);
    std::string line;
    while (std::getline(lines, line)) {
        auto tab = line.find('\t');
        if (tab == std::string::npos) continue;
        auto serial = line.substr(0, tab);
        for (int i = 0; i < phones_; ++i)
            if (serial == this->serial(i)) out[serial] = line.substr(tab + 1);
    }
    return out;
}

bool SimFarm::wait_for_state(const std::string& serial, const std::string& state, std::chrono::milliseconds limit) {
    return wait_until(
        [&] {
            auto states = device_states();
            auto it = states.find(serial);
            return state.empty() ? it == states.end() : it != states.end() && it->second == state;
        },
        limit);
}

nlohmann::json SimFarm::api_get(const std::string& path) {
    auto r = http_get("http://127.0.0.1:" + std::to_string(api_port_) + path);
    return nlohmann::json::parse(r.body, nullptr, false);
}

nlohmann::json SimFarm::api_post(const std::string& path, const nlohmann::json& body) {
    auto r = http_request("POST", "http://127.0.0.1:" + std::to_string(api_port_) + path,
                          {"Content-Type: application/json"}, body.dump());
    return nlohmann::json::parse(r.body, nullptr, false);
}

}  // namespace tessaro::testing
