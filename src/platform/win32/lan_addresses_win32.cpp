// The adapters' IPv4 addresses from GetAdaptersAddresses.
#include "platform/lan_addresses.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <string>
#include <vector>

namespace tessaro::platform {

namespace {

// Adapters that hypervisors and container tools add: colleagues on the LAN
// cannot reach them.
bool is_virtual_adapter(const IP_ADAPTER_ADDRESSES& adapter) {
  const std::wstring description = adapter.Description ? adapter.Description : L"";
  const std::wstring name = adapter.FriendlyName ? adapter.FriendlyName : L"";
  for (const wchar_t* word : {L"Hyper-V", L"VirtualBox", L"VMware", L"WSL", L"Docker", L"vEthernet"})
    if (description.find(word) != std::wstring::npos || name.find(word) != std::wstring::npos) return true;
  return false;
}

}  // namespace

std::vector<InterfaceAddress> interface_ipv4_addresses() {
  std::vector<InterfaceAddress> found;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  // The list may grow between the two calls: a few tries with the size asked for.
  for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    result = GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                  nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (result != NO_ERROR) return found;
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter; adapter = adapter->Next) {
    const bool up = adapter->OperStatus == IfOperStatusUp;
    const bool loopback = adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    const bool bridge = is_virtual_adapter(*adapter);
    for (auto* unicast = adapter->FirstUnicastAddress; unicast; unicast = unicast->Next) {
      const SOCKADDR* address = unicast->Address.lpSockaddr;
      if (!address || address->sa_family != AF_INET) continue;
      char text[INET_ADDRSTRLEN] = {};
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
      if (!inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text)) continue;
      InterfaceAddress item;
      item.address = text;
      item.up = up;
      item.loopback = loopback;
      item.virtual_bridge = bridge;
      found.push_back(std::move(item));
    }
  }
  return found;
}

}  // namespace tessaro::platform
