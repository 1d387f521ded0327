#include "shell/run_at_boot.hpp"

#include "logging/log_manager.hpp"
#include "platform/desktop.hpp"
#include "shell/startup_log.hpp"

namespace tessaro::shell {

bool set_run_at_boot(bool enabled) {
  std::string error;
  switch (platform::set_run_at_boot(enabled, error)) {
    case platform::RunAtBootResult::changed:
      logs().info(enabled ? "Avvio con Windows abilitato" : "Avvio con Windows disabilitato");
      return true;
    case platform::RunAtBootResult::unchanged:
      return true;
    case platform::RunAtBootResult::unsupported:
      return false;
    case platform::RunAtBootResult::failed:
      break;
  }
  logs().error("Errore registro avvio Windows: " + error);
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
