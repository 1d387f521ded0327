// The firewall route; see routes_firewall.hpp.
#include "web/routes_firewall.hpp"

#include <chrono>
#include <exception>
#include <memory>
#include <vector>

#include "core/pool_call.hpp"
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/process.hpp"
#include "platform/firewall.hpp"
#include "web/app.hpp"
#include "web/router.hpp"

namespace tessaro::web {

namespace asio = boost::asio;

namespace {

// The name goes unquoted into both netsh commands, so it must stay a single word, and the delete
// finds the earlier rule only while the name is unchanged.
constexpr const char* RULE_NAME = "Tessaro";

// Fills in just the steps the caller left empty, so one step can be replaced while the others keep
// their platform behaviour.
FirewallSteps with_defaults(FirewallSteps steps) {
  if (!steps.rules_needed) steps.rules_needed = platform::firewall_rules_needed;
  if (!steps.run_powershell)
    steps.run_powershell = [](const std::vector<std::string>& args, std::string& error) -> std::optional<int> {
      core::ProcessOptions process;
      process.argv.push_back("powershell");
      process.argv.insert(process.argv.end(), args.begin(), args.end());
      process.timeout = std::chrono::seconds(15);
      const core::ProcessResult result = core::run_process_blocking(std::move(process));
      // No exit code is returned when PowerShell did not start or ran out of time; a nonzero code
      // is returned as a normal result, because open_firewall reacts to it by asking for
      // elevation.
      if (result.start_failed) {
        error = result.error.empty() ? "powershell non avviato" : result.error;
        return std::nullopt;
      }
      if (result.timed_out) {
        error = "timeout di powershell";
        return std::nullopt;
      }
      return result.exit_code;
    };
  if (!steps.start_elevated) steps.start_elevated = platform::start_elevated;
  return steps;
}

// One thread is enough: the route is pressed by hand.
asio::thread_pool& firewall_worker() {
  // Created on first use and kept for the life of the process. With a single thread, a second
  // request's job waits until the first has finished.
  static asio::thread_pool pool(1);
  return pool;
}

}  // namespace

// Deleting first keeps repeated runs from piling up rules and drops one for an old port. The ";"
// runs the add even when the delete found nothing, as on a first run.
std::string firewall_command(int port) {
  const std::string remove = fmt::format("netsh advfirewall firewall delete rule name={}", RULE_NAME);
  const std::string add = fmt::format(
      "netsh advfirewall firewall add rule name={} dir=in action=allow protocol=tcp localport={}", RULE_NAME, port);
  return remove + "; " + add;
}

// Every step must be set, since calling an empty std::function throws; the route ensures this
// through with_defaults.
FirewallOutcome open_firewall(int port, const FirewallSteps& steps) {
  if (!steps.rules_needed()) return {true, "Solo Windows richiede regole firewall"};
  const std::string command = firewall_command(port);
  std::string error;
  const std::optional<int> code = steps.run_powershell({"-WindowStyle", "Hidden", "-Command", command}, error);
  // Elevation is tried only after PowerShell ran and reported failure, not when it could not run.
  if (!code) return {false, fmt::format("Errore: {}", error)};
  if (*code == 0) return {true, "Regola firewall aggiunta"};
  // Without administrator rights the rule needs the user's consent.
  const std::string parameters = "-WindowStyle Hidden -Command \"" + command + "\"";
  error.clear();
  const std::optional<std::intptr_t> result = steps.start_elevated("powershell.exe", parameters, error);
  if (!result) return {false, fmt::format("Errore UAC: {}", error)};
  // Values up to 32 count as failure, so 33 is the lowest that passes.
  if (*result <= 32) return {false, "Impossibile richiedere privilegi amministratore"};
  // True here means the request was started; whether the user agreed or the rule was added is not
  // known yet.
  return {true, "Richiesta UAC inviata. Clicca 'Sì' su Windows, poi aggiorna."};
}

void register_firewall_routes(App& app, FirewallSteps given) {
  // The handler and each job share ownership of the steps, so a running job keeps them alive.
  auto steps = std::make_shared<FirewallSteps>(with_defaults(std::move(given)));
  app.router().post("/api/open-firewall", [&app, steps](HttpRequest&) -> asio::awaitable<HttpResponse> {
    // The port is read on each request and copied into the job, so the worker thread does not
    // touch app.
    const int port = app.settings.port;
    // The loop goes on while PowerShell and the prompt take their time.
    // (Named, not a temporary inside the co_await: g++ 12 destroys such a
    // lambda's captures twice.)
    auto job = [steps, port] {
      // An exception becomes an outcome with its message, so the dashboard gets the reason instead
      // of a generic 500.
      try {
        return open_firewall(port, *steps);
      } catch (const std::exception& e) {
        return FirewallOutcome{false, fmt::format("Errore: {}", e.what())};
      }
    };
    FirewallOutcome outcome = co_await core::call_on_pool(firewall_worker(), std::move(job));
    co_return json_response(200, nlohmann::ordered_json{{"ok", outcome.ok}, {"message", outcome.message}});
  });
}

}  // namespace tessaro::web
