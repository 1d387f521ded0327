// POST "/api/open-firewall": the inbound rule "Tessaro" for the service's
// port on Windows, through PowerShell and, without administrator rights,
// through the elevation prompt.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace tessaro::web {

class App;

struct FirewallOutcome {
  bool ok = false;
  std::string message;
};

// The system steps, replaceable in tests. Each runs on a worker thread.
struct FirewallSteps {
  std::function<bool()> rules_needed;
  // Runs "powershell" with these arguments for at most 15 seconds: its exit
  // code, or nullopt with `error` set when it could not run to its end.
  std::function<std::optional<int>(const std::vector<std::string>& args, std::string& error)> run_powershell;
  // The elevated start (platform::start_elevated).
  std::function<std::optional<std::intptr_t>(const std::string& program, const std::string& parameters,
                                             std::string& error)>
      start_elevated;
};

// The delete and add commands joined by "; ", so a repeat leaves one rule.
std::string firewall_command(int port);

// The whole sequence, blocking: for a worker thread.
FirewallOutcome open_firewall(int port, const FirewallSteps& steps);

void register_firewall_routes(App& app, FirewallSteps steps = {});

}  // namespace tessaro::web
