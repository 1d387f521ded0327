// The other PCs' adb servers this service drives besides the local one:
// their entries in the settings, and the rules an entry must pass.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tessaro::config {

// One farm PC. Exactly one of `address` ("10.0.0.12:5037") and `ssh`
// ("farm@pc3", reached through an OpenSSH tunnel to its localhost:5037) is set.
struct AdbServerEntry {
  std::string name;
  std::string address;
  std::string ssh;
  // The adb server protocol has no authentication: an address outside the
  // private ranges is refused unless the user says it is trusted.
  bool trusted = false;

  nlohmann::ordered_json to_json() const;
  bool operator==(const AdbServerEntry&) const = default;
};

// Host and port of an address "HOST:PORT" ("[v6]:PORT" for IPv6); the port
// defaults to 5037 when absent.
struct HostPort {
  std::string host;
  int port = 5037;
};
std::optional<HostPort> split_host_port(const std::string& address);

// Whether an IP address literal lies in a private, loopback or link-local
// range (10/8, 172.16/12, 192.168/16, 100.64/10, 127/8, 169.254/16,
// ::1, fc00::/7, fe80::/10). A host name is not an address and gives false.
bool is_private_address(const std::string& host);

// A PC name that can stand before a phone's serial in its id (and so in
// route paths and in the dashboard's URLs): letters, digits, '-', '_' and '.',
// 1 to 32 characters.
bool valid_pc_name(const std::string& name);

// Builds and checks the list from JSON; the error names the entry and the
// reason in the system's language. Names must be unique.
struct AdbServersParse {
  std::vector<AdbServerEntry> servers;
  std::string error;  // set when the list was refused
};
AdbServersParse adb_servers_from_json(const nlohmann::json& list);

nlohmann::ordered_json adb_servers_to_json(const std::vector<AdbServerEntry>& servers);

}  // namespace tessaro::config
