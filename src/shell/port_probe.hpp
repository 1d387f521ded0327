// Choosing the listening port and waiting until the service answers.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tessaro::shell {

inline constexpr int MAX_PORT = 65535;

// "127.0.0.1" for the three local names, "::1" for all IPv6 interfaces
// ("::"), the host unchanged otherwise (an IPv6 address without brackets).
std::string probe_host_for(const std::string& host);

// "host:port", with brackets around an IPv6 address ("[::1]:8470").
std::string host_and_port(const std::string& host, int port);

// "http://host:port" for the dashboard, brackets as above.
std::string dashboard_url(const std::string& ui_host, int port);

// True when a TCP connection to host:port succeeds within half a second
// (IPv6 for an IPv6 host).
bool _port_in_use(const std::string& host, int port);

struct FreePort {
  std::optional<int> port;
  std::string error;  // "Nessuna porta libera tra A e B" when none was free
};

// The first of `count` ports from start_port that nobody answers on; never
// beyond MAX_PORT.
FreePort _find_free_port(const std::string& host, int start_port, int count = 50);

// Polls GET / every 0.25 s until any complete HTTP answer arrives or the
// time is up. `give_up` is checked between attempts: when it returns true
// (the server thread already failed) the wait ends at once with false.
bool _wait_for_server(const std::string& host, int port, double timeout_s = 60.0,
                      const std::function<bool()>& give_up = {});

}  // namespace tessaro::shell
