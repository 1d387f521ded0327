// The physical floor for the service's relay: a process that starts each
// phone's scrcpy server itself, forwards it, and copies the raw video bytes
// to every connected TCP client without looking at them.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tessaro::bench {

struct RelayPhone {
  std::string serial;
  int listen_port = 0;  // where its viewers connect
  // The server command line the service ran for this phone, so that the
  // relay carries the same video; its "scid=" token is replaced. Empty:
  // one built from RelayVideo.
  std::string server_command;
};

struct RelayVideo {
  int max_size = 600;
  int max_fps = 5;
  int bit_rate = 100000;
  std::string server_file;  // the scrcpy-server file to push
};

// Runs in a forked child until killed; writes "ready\n" to `ready_fd` once
// every phone's video is flowing, or "failed: why\n". `adb_env` is the
// environment of its adb commands; their output goes to files in `log_dir`.
[[noreturn]] void run_plain_relay(const std::vector<RelayPhone>& phones, const RelayVideo& video,
                                  const std::map<std::string, std::string>& adb_env, const std::string& log_dir,
                                  int ready_fd);

}  // namespace tessaro::bench
