// A scripted stand-in for the phones: answers each shell command from a
// function, records every command per phone, and keeps a virtual clock
// that sleeps advance (so the handlers' waits cost no real time).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "automation/script_engine.hpp"
#include "core/json_text.hpp"
#include "core/timing.hpp"
#include "logging/log_manager.hpp"
#include "run_loop.hpp"

namespace tessaro::automation::test {

class FakePhones : public ScriptPhones {
 public:
  using Answer = std::function<std::string(const std::string& serial, const std::string& command)>;
  Answer answer = [](const std::string&, const std::string&) { return std::string(); };
  // A command's failure, when it has one (its output still comes from `answer`).
  std::function<std::optional<devices::PhoneOutcome>(const std::string& serial, const std::string& command)> failure;
  // Real delay before a phone's answers, to make phones finish out of order.
  std::map<std::string, std::chrono::milliseconds> delay;

  std::vector<std::pair<std::string, std::string>> calls;  // (serial, command)
  std::vector<double> timeouts;
  double clock = 0.0;

  core::awaitable<devices::PhoneOutcome> run(std::string serial, std::string command, double timeout) override {
    calls.emplace_back(serial, command);
    timeouts.push_back(timeout);
    if (auto it = delay.find(serial); it != delay.end()) co_await core::sleep(it->second);
    clock += 0.05;
    devices::PhoneOutcome outcome;
    if (failure) {
      if (auto failed = failure(serial, command)) outcome = std::move(*failed);
    }
    // Trimmed, as the adb runner answers.
    outcome.output = core::trim(answer(serial, command));
    co_return outcome;
  }
  core::awaitable<void> sleep(double seconds) override {
    clock += seconds;
    co_return;
  }
  double now() override { return clock; }

  std::vector<std::string> commands_of(const std::string& serial) const {
    std::vector<std::string> out;
    for (const auto& [s, c] : calls)
      if (s == serial) out.push_back(c);
    return out;
  }
};

// Runs esegui on a fresh loop.
inline std::vector<ScriptResult> run(ScriptEngine& engine, std::string id, std::vector<std::string> serials,
                                     nlohmann::json params = nlohmann::json::object()) {
  return test_support::run_loop([&](core::Executor) -> core::awaitable<std::vector<ScriptResult>> {
    co_return co_await engine.esegui(id, serials, params);
  });
}

// Every log message written since `from` entries of history.
inline std::vector<std::string> log_messages_since(std::size_t from) {
  std::vector<std::string> out;
  auto history = logs().history(0);
  for (std::size_t i = from; i < history.size(); ++i) out.push_back(history[i]["message"].get<std::string>());
  return out;
}
inline std::size_t log_size() { return logs().history(0).size(); }

}  // namespace tessaro::automation::test
