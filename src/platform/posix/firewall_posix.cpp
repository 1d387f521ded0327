// No firewall rule is the program's business here; see firewall.hpp.
#include "platform/firewall.hpp"

namespace tessaro::platform {

bool firewall_rules_needed() { return false; }

std::optional<std::intptr_t> start_elevated(const std::string&, const std::string&, std::string& error) {
  error = "avvio con privilegi amministratore non disponibile su questo sistema";
  return std::nullopt;
}

}  // namespace tessaro::platform
