// The window front end's pieces besides _run_with_webview (front_ends.hpp):
// the tray icon and the complete quit.
#pragma once

#include "shell/desktop_facility.hpp"

#include <functional>
#include <memory>
#include <string>

namespace tessaro::shell {

// The tray icon with "Mostra" (also the icon's activation) and "Esci", or
// null where the system has no tray. Without a show action "Mostra" opens
// the URL in the browser; "Esci" runs the exit action, then removes the
// icon and ends the process with status 0.
std::shared_ptr<desktop::TrayIcon> create_tray_icon(const std::string& url, std::function<void()> show_callback,
                                                    std::function<void()> exit_callback);

// Builds the tray for the window, runs its loop on a thread of its own and
// keeps it as the process's one tray icon; errors leave the program without.
void _start_tray(const std::string& url, desktop::WebviewWindow* window, std::function<void()> quit_callback);
void _destroy_tray();
bool _has_tray_icon();

// Tray gone, service stopped, children ended, log saved, status 0.
[[noreturn]] void _quit_app();

}  // namespace tessaro::shell
