#include "shell/command_line.hpp"

#include <CLI/CLI.hpp>

namespace tessaro::shell {

ParsedCommandLine parse_command_line(int argc, char** argv) {
  ParsedCommandLine result;
  auto& o = result.options;
  CLI::App app{"Tessaro - Android Farm Manager", "tessaro"};
  app.add_flag("--browser", o.browser, "Apre automaticamente il browser");
  app.add_flag("--dual", o.dual, "Apre Edge/Chrome in app mode su tutti i monitor (Windows)");
  app.add_flag("--message", o.message, "Mostra solo l'URL in una finestra di messaggio");
  app.add_option("--host", o.host, "Host su cui ascoltare");
  // 0 leaves the port to the settings; anything past the last port is a
  // usage error rather than a different port after truncation.
  app.add_option("--port", o.port, "Porta su cui ascoltare")->check(CLI::Range(0, 65535));
  app.add_flag("--start-minimized", o.start_minimized, "Avvia la finestra minimizzata");
  app.add_flag("--no-tray", o.no_tray, "Disabilita l'icona di notifica");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    result.exit_status = app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    result.exit_status = app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    result.exit_status = 2;  // a usage error, as standard argument parsers end
  }
  return result;
}

}  // namespace tessaro::shell
