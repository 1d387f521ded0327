// An OpenSSH tunnel to a farm PC whose adb server listens on its localhost
// only: `ssh -N -L 127.0.0.1:LOCAL:127.0.0.1:5037 target`, keys only, never
// asking anything, ending when the forward cannot be made or the PC stops
// answering. The caller restarts it (with its back-off) when it ends.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/asio.hpp"
#include "core/process.hpp"
#include "core/timing.hpp"

namespace tessaro::devices {

// The ssh argv for `target` ("user@host", "host", "user@host:port"),
// forwarding 127.0.0.1:local_port to the PC's 127.0.0.1:remote_port.
// TESSARO_SSH names another ssh program, TESSARO_SSH_CONFIG an ssh_config
// file (-F) for a dedicated key or known-hosts file.
std::vector<std::string> ssh_tunnel_argv(const std::string& target, int local_port, int remote_port = 5037);

class SshTunnel {
 public:
  // Starts ssh and waits until the local end accepts connections (up to
  // `limit`); throws AdbServerError with ssh's own last words otherwise.
  static core::awaitable<std::shared_ptr<SshTunnel>> open(std::string target, core::duration limit);
  ~SshTunnel();

  int local_port() const { return local_port_; }
  bool running() const { return process_ && process_->running(); }
  // Kills ssh and waits until it is reaped.
  core::awaitable<void> close();

 private:
  SshTunnel(std::shared_ptr<core::LineProcess> process, int port) : process_(std::move(process)), local_port_(port) {}
  std::shared_ptr<core::LineProcess> process_;
  int local_port_ = 0;
};

}  // namespace tessaro::devices
