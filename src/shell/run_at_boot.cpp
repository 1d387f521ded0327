/*
 * Turns the run-at-login setting into a call to the platform layer and a log entry for the
 * outcome. set_run_at_boot reports the result to its caller, while apply_run_at_boot wraps it for
 * start-up and drops the result, so that a standard exception ends in the start-up log.
 */
#include "shell/run_at_boot.hpp"

#include "logging/log_manager.hpp"
#include "platform/desktop.hpp"
#include "shell/startup_log.hpp"

namespace tessaro::shell {

namespace {

#ifdef _WIN32
constexpr const char* ENABLED_TEXT = "Avvio con Windows abilitato";
constexpr const char* DISABLED_TEXT = "Avvio con Windows disabilitato";
constexpr const char* ERROR_TEXT = "Errore registro avvio Windows: ";
#else
// The same setting drives the desktop session's autostart entry.
constexpr const char* ENABLED_TEXT = "Avvio all'accesso abilitato";
constexpr const char* DISABLED_TEXT = "Avvio all'accesso disabilitato";
constexpr const char* ERROR_TEXT = "Errore voce di avvio automatico: ";
#endif

}  // namespace

bool set_run_at_boot(bool enabled) {
  std::string error;
  switch (platform::set_run_at_boot(enabled, error)) {
    case platform::RunAtBootResult::changed:
      logs().info(enabled ? ENABLED_TEXT : DISABLED_TEXT);
      return true;
    // An entry already in the wanted state is a success, but it is not logged, so repeated starts
    // do not fill the log.
    case platform::RunAtBootResult::unchanged:
      return true;
    case platform::RunAtBootResult::unsupported:
      return false;
    case platform::RunAtBootResult::failed:
      break;
  }
  // Only the failed case gets here; the others have returned above.
  logs().error(ERROR_TEXT + error);
  return false;
}

void apply_run_at_boot(bool enabled) {
  try {
    set_run_at_boot(enabled);
  } catch (const std::exception& e) {
    _log(std::string("Errore impostazione avvio Windows: ") + e.what());
  }
}

}  // namespace tessaro::shell
