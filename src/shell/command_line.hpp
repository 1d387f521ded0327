// The program's command line: which front end, and the host and port that
// replace the settings' ones.
#pragma once

#include <optional>
#include <string>

namespace tessaro::shell {

struct CommandLine {
  bool browser = false;
  bool dual = false;
  bool message = false;
  std::optional<std::string> host;
  std::optional<int> port;
  bool start_minimized = false;  // accepted; the settings decide a minimised start
  bool no_tray = false;
};

// Parses argv. On --help, or on an invalid command line, the usage (or the
// error) has already been printed and `exit_status` holds 0 or 2.
struct ParsedCommandLine {
  CommandLine options;
  std::optional<int> exit_status;
};

ParsedCommandLine parse_command_line(int argc, char** argv);

}  // namespace tessaro::shell
