/*
 * Installs a terminate handler that logs the pending exception's text, prints it to stderr and
 * ends the process with status 1.
 */
#include "shell/crash_hook.hpp"

#include "logging/log_manager.hpp"
#include "platform/desktop.hpp"
#include "shell/startup_log.hpp"

#include <cstdio>
#include <exception>

namespace tessaro::shell {

namespace {

void _log_crash() {
  std::string what = "errore sconosciuto";
  try {
    // Rethrowing gives access to what(); without an active exception, or with one not derived from
    // std::exception, the default text stays.
    if (auto current = std::current_exception()) std::rethrow_exception(current);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  try {
    logs().error("CRASH non gestito: " + what);
    logs().close_session_file();
    _log("CRASH non gestito: " + what);
  } catch (...) {
  }
  std::fprintf(stderr, "Tessaro: errore non gestito: %s\n", what.c_str());
  platform::exit_now(1);
}

}  // namespace

void install_crash_hook() { std::set_terminate(_log_crash); }

}  // namespace tessaro::shell
