// What the main thread shows while the service runs: the default browser,
// an app-mode window over all monitors, a message with the URL, or the
// desktop window (which falls back to the browser where it cannot open).
#pragma once

#include <optional>
#include <string>

namespace tessaro::config {
struct AppSettings;
}

namespace tessaro::shell {

// Shows a message box titled "Tessaro"; where none can be shown the text is
// printed and written to the start-up log. Returns true when a box was shown
// (and has been dismissed).
bool _show_message(const std::string& text);

void _open_browser(const std::string& url);
void _open_dual(const std::string& url);
// The first of the Edge and Chrome installations that exists.
std::optional<std::string> _find_chrome_edge();
// The desktop window with its tray (webview_front_end.cpp); returns when the
// window is gone or the user interrupted the process, and falls back to the
// browser, with a message, where no window can be opened.
void _run_with_webview(const std::string& url, const config::AppSettings& settings, bool no_tray);

// Installs the handlers that turn every quit request (Ctrl+C, SIGTERM, a
// closed terminal or console window) into an interrupt.
void install_interrupt_handlers();

// Prints "Dashboard: <url>" on its own line of standard output, flushed.
void _print_dashboard_address(const std::string& url);

// Whether the user has interrupted the process (see above).
bool _interrupt_requested();

// Returns once the user has interrupted the process (see above).
void _wait_for_user_interrupt();

}  // namespace tessaro::shell
