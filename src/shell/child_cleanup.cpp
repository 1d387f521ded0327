/*
 * Runs the platform's cleanup of child processes and copies each non-empty line of its error text
 * to the log.
 */
#include "shell/child_cleanup.hpp"

#include "platform/desktop.hpp"
#include "shell/startup_log.hpp"

#include <sstream>

namespace tessaro::shell {

void _cleanup_children() {
  std::string errors;
  platform::cleanup_children(errors);
  std::istringstream lines(errors);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) _log(line);
  }
}

}  // namespace tessaro::shell
