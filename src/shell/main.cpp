// Process entry: single instance, command line, settings, port, adb daemon,
// the service thread, the front end, and the shutdown in order.
#include "config/config_dir.hpp"
#include "config/settings_store.hpp"
#include "logging/log_manager.hpp"
#include "platform/descriptors.hpp"
#include "platform/desktop.hpp"
#include "platform/run_temp_dir.hpp"
#include "shell/child_cleanup.hpp"
#include "shell/command_line.hpp"
#include "shell/crash_hook.hpp"
#include "shell/front_ends.hpp"
#include "shell/port_probe.hpp"
#include "shell/run_at_boot.hpp"
#include "shell/server_thread.hpp"
#include "shell/startup_log.hpp"
#include "web/app_version.hpp"

#include "core/process.hpp"

#include <cstdlib>
#include <fmt/format.h>

namespace {

using namespace tessaro;
using namespace tessaro::shell;

// Holds up start-up for at most the 20-second limit. A failed start or a timeout is only logged,
// so the program goes on without the daemon.
void start_adb_daemon(const std::string& adb_bin) {
  _log("Avvio ADB daemon: " + adb_bin);
  core::ProcessOptions options;
  options.argv = {adb_bin, "start-server"};
  options.timeout = std::chrono::milliseconds(20000);
  auto result = core::run_process_blocking(options);
  if (result.start_failed) {
    _log("ADB start-server: " + result.error);
    return;
  }
  if (result.timed_out) {
    _log("ADB start-server: timeout dopo 20 secondi");
    return;
  }
  _log("ADB daemon pronto");
}

// The service is stopped before the child processes are cleaned up, and the log is saved after
// both, so that what they report can still be in it.
[[noreturn]] void shutdown_and_exit() {
  _stop_server(15.0);
  _cleanup_children();
  if (auto saved = logs().save_to_file()) {
    _log("Log salvato: " + saved->string());
  } else {
    _log("Errore salvataggio log: scrittura non riuscita");
  }
  _log("Tessaro chiuso");
  platform::exit_now(0);
}

int run(int argc, char** argv) {
  _log("Tessaro avviato");

  if (auto session = logs().start_session_file()) {
    _log("Log di sessione: " + session->string());
    logs().info(fmt::format("Tessaro {} avviato - log: {}", APP_VERSION, session->string()));
  }
  install_crash_hook();
  std::atexit([] { logs().close_session_file(); });

  std::string guard_error;
  switch (platform::acquire_single_instance(config::config_dir(), guard_error)) {
    case platform::InstanceGuard::already_running:
      _log("Tessaro e gia in esecuzione");
      return 0;
    case platform::InstanceGuard::failed:
      _log("Mutex non creato: " + guard_error);
      break;
    case platform::InstanceGuard::acquired:
      break;
  }
  // Only one instance runs from here on: what earlier runs left in their
  // private temporary folders (a crash, an update's hand-over) goes now.
  if (const int removed = platform::remove_stale_run_dirs(); removed > 0) {
    _log("Cartelle temporanee di esecuzioni precedenti rimosse: " + std::to_string(removed));
  }

  auto parsed = parse_command_line(argc, argv);
  if (parsed.exit_status) return *parsed.exit_status;
  CommandLine cli = parsed.options;

  if (!platform::has_display() && !cli.browser && !cli.message) {
    _log("Nessun display rilevato, uso il browser di default");
    cli.browser = true;
  }

  auto loaded = config::load_settings();
  if (!loaded.settings) {
    _log("Errore caricamento configurazione: " + loaded.error);
    _show_message("Errore caricamento configurazione:\n" + loaded.error);
    return 1;
  }
  const config::AppSettings& settings = *loaded.settings;
  _log("Configurazione caricata");

  const std::string bind_host = (cli.host && !cli.host->empty()) ? *cli.host : settings.host;
  const int base_port = (cli.port && *cli.port != 0) ? *cli.port : settings.port;
  const std::string ui_host = probe_host_for(bind_host);

  auto free_port = _find_free_port(bind_host, base_port);
  if (!free_port.port) {
    _log(free_port.error);
    _show_message(free_port.error);
    return 1;
  }
  const int port = *free_port.port;
  const std::string url = dashboard_url(ui_host, port);
  _log("URL finale: " + url);

  start_adb_daemon(settings.adb_path.empty() ? "adb" : settings.adb_path);
  apply_run_at_boot(settings.start_with_windows);

  install_interrupt_handlers();
  // Every HTTP connection, adb pipe and video socket takes a descriptor.
  platform::raise_open_file_limit();
  start_server_thread(bind_host, port);

  // A server thread that has already failed ends the wait at once instead of
  // leaving the user a minute in front of a known failure.
  if (!_wait_for_server(ui_host, port, 60.0, [] { return !server_error().empty(); })) {
    _log("ERRORE: il server non si e avviato.");
    const std::string err = server_error();
    if (!err.empty()) {
      _show_message("Il server non si e avviato.\nErrore: " + err + "\n\nProva ad aprire manualmente:\n" + url);
    } else {
      _show_message("Il server non si e avviato.\nProva ad aprire manualmente:\n" + url);
    }
    _stop_server(5.0);
    return 1;
  }

  if (!cli.message) _print_dashboard_address(url);
  if (cli.dual) {
    _open_dual(url);
    _wait_for_user_interrupt();
  } else if (cli.browser) {
    _open_browser(url);
    _wait_for_user_interrupt();
  } else if (cli.message) {
    // Where no message box exists the URL is printed and the service keeps
    // serving until interrupted, as in the browser front end.
    if (!_show_message("Tessaro e in esecuzione su:\n" + url + "\n\nApri il browser e incolla l'indirizzo.")) {
      _wait_for_user_interrupt();
    }
  } else {
    _run_with_webview(url, settings, cli.no_tray);
  }
  shutdown_and_exit();
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
