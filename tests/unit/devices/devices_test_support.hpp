// Helpers for the device tests: a scripted adb (phones per server port,
// answers per command), a fake clock and sleep, a temporary HOME for the
// stores, and a way to read what the log received during one test.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "config/settings.hpp"
#include "devices/adb_manager.hpp"
#include "logging/log_manager.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace tessaro::devices::test {

namespace fs = std::filesystem;

struct FakePhone {
  FakePhone(std::string serial, std::string state = "device", std::string details = {})
      : serial(std::move(serial)), state(std::move(state)), details(std::move(details)) {}
  std::string serial;
  std::string state;
  std::string details;  // the long listing's tail, e.g. "usb:1-4 product:x model:Y device:z transport_id:3"
};

struct Call {
  std::vector<std::string> argv;
  std::map<std::string, std::string> env_add;
  std::chrono::milliseconds timeout{0};

  int port() const {
    for (std::size_t i = 0; i + 1 < argv.size(); ++i)
      if (argv[i] == "-P") return std::stoi(argv[i + 1]);
    return DEFAULT_ADB_PORT;
  }
  std::string serial() const {
    for (std::size_t i = 0; i + 1 < argv.size(); ++i)
      if (argv[i] == "-s") return argv[i + 1];
    return {};
  }
  // The words after the executable, "-P <port>" and "-s <serial>".
  std::vector<std::string> command() const {
    std::vector<std::string> words;
    for (std::size_t i = 1; i < argv.size(); ++i) {
      if ((argv[i] == "-P" || argv[i] == "-s") && i + 1 < argv.size()) {
        ++i;
        continue;
      }
      words.push_back(argv[i]);
    }
    return words;
  }
  bool is(std::initializer_list<std::string> words) const { return command() == std::vector<std::string>(words); }
};

inline core::ProcessResult exited(int code, std::string out = {}, std::string err = {}) {
  core::ProcessResult r;
  r.exit_code = code;
  r.out = std::move(out);
  r.err = std::move(err);
  return r;
}

// Answers "devices" and "devices -l" from `farm` (port -> phones; a port
// missing from it fails like a server that does not answer); everything else
// goes to `respond`, which by default succeeds with no output.
class FakeAdb : public AdbExecutor {
 public:
  std::map<int, std::vector<FakePhone>> farm{{DEFAULT_ADB_PORT, {}}};
  std::function<core::ProcessResult(const Call&)> respond;
  std::vector<Call> calls;

  awaitable<core::ProcessResult> run(core::ProcessOptions options) override {
    Call call{options.argv, options.env_add, options.timeout};
    calls.push_back(call);
    co_return answer(call);
  }

  core::ProcessResult answer(const Call& call) const {
    const auto words = call.command();
    if (!words.empty() && words[0] == "devices" && call.serial().empty()) {
      auto it = farm.find(call.port());
      if (it == farm.end()) return exited(1, "", "cannot connect to daemon");
      const bool long_form = words.size() > 1 && words[1] == "-l";
      std::string text = "List of devices attached\n";
      for (const auto& p : it->second)
        text += p.serial + "\t" + p.state + (long_form && !p.details.empty() ? " " + p.details : "") + "\n";
      return exited(0, text + "\n");
    }
    return respond ? respond(call) : exited(0);
  }

  std::vector<Call> matching(std::initializer_list<std::string> words) const {
    std::vector<Call> found;
    for (const auto& c : calls)
      if (c.is(words)) found.push_back(c);
    return found;
  }
  std::size_t listings() const { return matching({"devices"}).size() + matching({"devices", "-l"}).size(); }
};

struct LogLine {
  std::string level;
  std::string serial;
  std::string message;
};

// The log entries made after construction (the log is one per process, so a
// unique marker line separates this test's entries from earlier ones).
class LogWatch {
 public:
  LogWatch() {
    static int counter = 0;
    marker_ = "-- test log mark " + std::to_string(++counter) + " --";
    logs().info(marker_);
  }
  std::vector<LogLine> lines() const {
    std::vector<LogLine> out;
    for (const auto& entry : logs().history(0)) {
      const std::string message = entry["message"].get<std::string>();
      if (message == marker_) {
        out.clear();
        continue;
      }
      out.push_back({entry["level"].get<std::string>(), entry["serial"].get<std::string>(), message});
    }
    return out;
  }
  std::size_t count(const std::string& message, const std::string& serial = {}) const {
    std::size_t n = 0;
    for (const auto& l : lines())
      if (l.message == message && (serial.empty() || l.serial == serial)) ++n;
    return n;
  }
  bool has_prefix(const std::string& prefix) const {
    for (const auto& l : lines())
      if (l.message.rfind(prefix, 0) == 0) return true;
    return false;
  }

 private:
  std::string marker_;
};

// A manager on a fake adb, fake clock and sleep, with HOME in a temporary
// folder so that the stores start empty.
class ManagerFixture {
 public:
  ManagerFixture() {
    env.set("HOME", home.path().string());
    for (const char* name : {"ANDROID_SDK_HOME", "ANDROID_USER_HOME", "ADB_VENDOR_KEYS", "LOCALAPPDATA", "APPDATA"})
      env.unset(name);
    SERIAL_PORT.clear();
    SCREEN_OFF_REQUESTED.clear();
    settings.adb_path = "adb";
    settings.adb_extra_ports = "";
    settings.poll_interval_s = 5.0;
  }

  AdbManager& manager() {
    if (!manager_) {
      AdbManagerHooks hooks;
      hooks.executor = adb;
      hooks.port_listening = [this](int port) -> awaitable<bool> { co_return listening.count(port) > 0; };
      hooks.sleep = [this](std::chrono::milliseconds d) -> awaitable<void> {
        clock += d.count() / 1000.0;
        slept.push_back(d.count() / 1000.0);
        co_await boost::asio::post(core::use_awaitable);
      };
      hooks.wall_clock = [this] { return clock; };
      hooks.executable_exists = [this](const std::string&) { return adb_found; };
      hooks.find_running_adb = [this](const std::string& exclude) { return other_adb == exclude ? "" : other_adb; };
      hooks.adb_executable_works = [](const std::string&) { return true; };
      hooks.collect_keys = [this] { return keys; };
      manager_ = std::make_unique<AdbManager>(settings, std::move(hooks));
    }
    return *manager_;
  }

  // Runs `body` on the loop until it and everything it launched have ended.
  template <class F>
  auto run(F body) {
    using R = typename decltype(body())::value_type;
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
    std::exception_ptr failure;
    boost::asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          if constexpr (std::is_void_v<R>) {
            co_await body();
            value = true;
          } else {
            value = co_await body();
          }
        },
        [&](std::exception_ptr e) { failure = e; });
    io.restart();
    io.run();
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<R>) return *value;
  }

  bool poll() {
    return run([this] { return manager()._refresh_devices(); });
  }
  void polls(int n) {
    for (int i = 0; i < n; ++i) poll();
  }
  DeviceState& record(const std::string& serial) {
    DeviceState* r = manager().device(serial);
    if (!r) throw std::runtime_error("no record for " + serial);
    return *r;
  }
  fs::path store(const char* name) const { return home.path() / ".tessaro" / name; }

  test_support::ScopedEnv env;
  test_support::TempDir home{"tessaro-devices-test-"};
  config::AppSettings settings;
  std::shared_ptr<FakeAdb> adb = std::make_shared<FakeAdb>();
  std::set<int> listening;
  double clock = 1'000'000.0;
  std::vector<double> slept;
  bool adb_found = true;
  std::string other_adb;
  std::vector<std::string> keys;
  boost::asio::io_context io;
  LogWatch log;

 private:
  std::unique_ptr<AdbManager> manager_;
};

}  // namespace tessaro::devices::test
