// This PC's IPv4 addresses on the local network, read from its network
// interfaces (the host name may resolve to 127.0.1.1 only, as on a stock
// Debian or Ubuntu desktop).
#pragma once

#include <algorithm>
#include <string>
#include <vector>

namespace tessaro::platform {

// One IPv4 address of one interface, as the system lists it.
struct InterfaceAddress {
  std::string address;  // dotted quad
  bool up = false;
  bool loopback = false;
  // A bridge of containers or virtual machines (docker, libvirt, Hyper-V…):
  // colleagues on the LAN cannot reach it.
  bool virtual_bridge = false;
};

// The addresses of the interfaces that are up: private addresses (10/8,
// 172.16/12, 192.168/16) first, then the others, virtual bridges last;
// never loopback or link-local (169.254/16), each address once.
inline std::vector<std::string> ordered_lan_addresses(const std::vector<InterfaceAddress>& found) {
  auto octets = [](const std::string& a, int& first, int& second) {
    first = second = -1;
    const auto dot = a.find('.');
    if (dot == std::string::npos) return;
    try {
      first = std::stoi(a.substr(0, dot));
      second = std::stoi(a.substr(dot + 1));
    } catch (...) {
      first = second = -1;
    }
  };
  auto rank = [&](const InterfaceAddress& entry) {
    int first, second;
    octets(entry.address, first, second);
    const bool is_private =
        first == 10 || (first == 172 && second >= 16 && second <= 31) || (first == 192 && second == 168);
    if (entry.virtual_bridge) return 2;
    return is_private ? 0 : 1;
  };
  std::vector<InterfaceAddress> kept;
  for (const auto& entry : found) {
    int first, second;
    octets(entry.address, first, second);
    if (!entry.up || entry.loopback || first < 0 || first == 127 || (first == 169 && second == 254)) continue;
    kept.push_back(entry);
  }
  std::stable_sort(kept.begin(), kept.end(), [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
  std::vector<std::string> out;
  for (const auto& entry : kept)
    if (std::find(out.begin(), out.end(), entry.address) == out.end()) out.push_back(entry.address);
  return out;
}

// Every IPv4 address of this PC's interfaces (getifaddrs on Linux,
// GetAdaptersAddresses on Windows); empty when they cannot be read.
std::vector<InterfaceAddress> interface_ipv4_addresses();

inline std::vector<std::string> lan_ipv4_addresses() { return ordered_lan_addresses(interface_ipv4_addresses()); }

}  // namespace tessaro::platform
