// The interfaces' IPv4 addresses from getifaddrs.
#include "platform/lan_addresses.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <string_view>

namespace tessaro::platform {

namespace {

// Bridges that container and virtual-machine managers create on the host.
bool is_virtual_bridge(std::string_view name) {
  for (std::string_view prefix : {"docker", "br-", "virbr", "lxcbr", "lxdbr", "podman", "cni", "vmnet", "vboxnet"})
    if (name.substr(0, prefix.size()) == prefix) return true;
  return false;
}

}  // namespace

std::vector<InterfaceAddress> interface_ipv4_addresses() {
  std::vector<InterfaceAddress> found;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return found;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (!inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) continue;
    InterfaceAddress item;
    item.address = text;
    item.up = (entry->ifa_flags & IFF_UP) != 0 && (entry->ifa_flags & IFF_RUNNING) != 0;
    item.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    item.virtual_bridge = entry->ifa_name && is_virtual_bridge(entry->ifa_name);
    found.push_back(std::move(item));
  }
  freeifaddrs(list);
  return found;
}

}  // namespace tessaro::platform
