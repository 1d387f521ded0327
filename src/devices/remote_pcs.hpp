// The other PCs whose adb servers this service drives: what the tracker
// knows of each, and how a phone's id names its PC.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "config/adb_servers.hpp"
#include "core/task.hpp"
#include "devices/adb_server_client.hpp"

namespace tessaro::devices {

class SshTunnel;

// A remote phone's id: the PC's name, ':' and the serial its server lists
// ("PC-2:emulator-5554"). PC names hold no ':' or '/', and the routes and
// the dashboard encode ids as path segments, as they do for the serials of
// network phones ("192.168.1.5:5555").
std::string remote_phone_id(const std::string& pc, const std::string& adb_serial);

// One farm PC as the tracker sees it.
struct RemotePc {
  config::AdbServerEntry entry;
  // Where its adb server answers now: the address, or the local end of the
  // ssh tunnel (127.0.0.1 and a port that changes with every tunnel).
  std::optional<AdbServerEndpoint> endpoint;
  bool reachable = false;
  std::string error;  // why it is not reachable
  int version = 0;    // the server's protocol version once it answered
  std::shared_ptr<SshTunnel> tunnel;
  core::Task task;
  bool stopping = false;
};

// Where a phone's commands and sockets go.
struct PhoneServer {
  std::string pc;
  AdbServerEndpoint endpoint;
  std::string adb_serial;
};

// What the settings panel's "Prova" shows for an entry.
struct AdbServerProbe {
  bool ok = false;
  int version = 0;
  int phones = 0;
  std::string error;
};

}  // namespace tessaro::devices
