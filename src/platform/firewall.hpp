// What opening the service's port to the local network needs from the
// system: whether a firewall rule is the program's business at all, and the
// elevated start of a command when the plain one lacks the rights.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tessaro::platform {

// True on Windows, whose firewall blocks inbound connections until a rule
// lets them in; elsewhere the program leaves the firewall to the user.
bool firewall_rules_needed();

// Asks the system to start `program` with `parameters` with administrator
// rights, hidden (ShellExecute with the verb "runas" on Windows). The call's
// result code (above 32: the prompt was shown), or nullopt with `error` set
// when the call itself failed or the system has no such call.
std::optional<std::intptr_t> start_elevated(const std::string& program, const std::string& parameters,
                                            std::string& error);

}  // namespace tessaro::platform
