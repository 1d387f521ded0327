// POST "/api/open-firewall" with the system steps faked: which message each
// outcome of PowerShell and of the elevation prompt gives, and the one
// command text that deletes before it adds.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "route_fixture.hpp"
#include "web/routes_firewall.hpp"

namespace tessaro::web {
namespace {

using nlohmann::ordered_json;

// Deleting first keeps repeated calls from piling up rules of the same name. The semicolon runs
// the second command whatever the first returned, so the add still happens when there is no rule
// to delete. The port in the text must match the 8471 that both tests pass in, one as an argument
// and one through the settings.
const std::string COMMAND =
    "netsh advfirewall firewall delete rule name=Tessaro; "
    "netsh advfirewall firewall add rule name=Tessaro dir=in action=allow protocol=tcp localport=8471";

// What the faked system answers for one run. Both optionals start empty, so a Script left at its
// defaults is a Windows where neither PowerShell nor the elevation call works.
struct Script {
  bool windows = true;
  std::optional<int> powershell_exit;  // nullopt: could not run
  std::optional<std::intptr_t> elevation;  // nullopt: the call failed
};

struct Calls {
  std::vector<std::vector<std::string>> powershell;
  std::vector<std::pair<std::string, std::string>> elevated;
};

// Each step captures the script by value, so a temporary Script may be passed. The calls are
// captured by reference, so the Calls object must outlive the last request that can run a step.
FirewallSteps scripted(const Script& s, Calls& calls) {
  FirewallSteps steps;
  steps.rules_needed = [s] { return s.windows; };
  steps.run_powershell = [s, &calls](const std::vector<std::string>& args, std::string& error) {
    calls.powershell.push_back(args);
    // Error text is set only when there is no exit code at all. A PowerShell that ran and returned
    // 1 or 5 reports through its code and leaves the text alone.
    if (!s.powershell_exit) error = "programma non trovato";
    return s.powershell_exit;
  };
  steps.start_elevated = [s, &calls](const std::string& program, const std::string& parameters, std::string& error) {
    calls.elevated.emplace_back(program, parameters);
    if (!s.elevation) error = "accesso negato";
    return s.elevation;
  };
  return steps;
}

TEST(OpenFirewall, EachOutcomeGivesItsMessage) {
  struct Case {
    const char* name;
    Script script;
    bool ok;
    const char* message;
    std::size_t powershell_runs, elevations;
  };
  // Rows that must not reach a step still script a good answer for it, so only the two counts show
  // that it was skipped. In the rows with exit code 1, 42 counts as a prompt shown and 32 as a
  // refusal.
  const Case cases[] = {
      {"not Windows", {false, 0, 33}, true, "Solo Windows richiede regole firewall", 0, 0},
      {"rule added", {true, 0, 33}, true, "Regola firewall aggiunta", 1, 0},
      {"powershell missing", {true, std::nullopt, 33}, false, "Errore: programma non trovato", 1, 0},
      {"no rights, prompt shown", {true, 1, 42}, true, "Richiesta UAC inviata. Clicca 'Sì' su Windows, poi aggiorna.", 1, 1},
      {"no rights, prompt refused", {true, 1, 32}, false, "Impossibile richiedere privilegi amministratore", 1, 1},
      {"no rights, call failed", {true, 5, std::nullopt}, false, "Errore UAC: accesso negato", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Calls calls;
    const FirewallOutcome outcome = open_firewall(8471, scripted(c.script, calls));
    EXPECT_EQ(outcome.ok, c.ok);
    EXPECT_EQ(outcome.message, c.message);
    // Fatal checks, because the reads of element 0 below would run past an empty vector.
    ASSERT_EQ(calls.powershell.size(), c.powershell_runs);
    ASSERT_EQ(calls.elevated.size(), c.elevations);
    if (c.powershell_runs)
      EXPECT_EQ(calls.powershell[0], (std::vector<std::string>{"-WindowStyle", "Hidden", "-Command", COMMAND}));
    if (c.elevations) {
      EXPECT_EQ(calls.elevated[0].first, "powershell.exe");
      // The elevated program gets its parameters as one string, so the command has to be quoted
      // inside it. The plain run passes the same text as a separate list element, without quotes.
      EXPECT_EQ(calls.elevated[0].second, "-WindowStyle Hidden -Command \"" + COMMAND + "\"");
    }
  }
}

class FirewallRoute : public testing::RouteFixture {};

TEST_F(FirewallRoute, AnswersThroughAWorkerWithTheConfiguredPort) {
  Calls calls;
  config::AppSettings settings;
  settings.port = 8471;
  build([&](App& app) { register_firewall_routes(app, scripted(Script{true, 0, 33}, calls)); }, settings);
  const auto res = post("/api/open-firewall");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(testing::json_of(res), (ordered_json{{"ok", true}, {"message", "Regola firewall aggiunta"}}));
  ASSERT_EQ(calls.powershell.size(), 1u);
  // The port appears in the command although no request field carries it: it can only come from
  // settings.port.
  EXPECT_EQ(calls.powershell[0].back(), COMMAND);
}

// No steps are passed, so the route uses its own. The expected answer is the one for a system
// without firewall rules, so this test holds only where that is the case.
TEST_F(FirewallRoute, ThisSystemNeedsNoRule) {
  build([](App& app) { register_firewall_routes(app); });
  EXPECT_EQ(testing::json_of(post("/api/open-firewall")),
            (ordered_json{{"ok", true}, {"message", "Solo Windows richiede regole firewall"}}));
}

}  // namespace
}  // namespace tessaro::web
