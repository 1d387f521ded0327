// The tray icon on Linux: a StatusNotifier item (libayatana-appindicator)
// with its menu, shown by the desktop's panel.
#pragma once

#include "shell/desktop_facility.hpp"

namespace tessaro::gtk {

// Null with `why` set where the session has no StatusNotifier host (no
// session bus, no watcher, or a watcher without a panel behind it):
// an icon there would be invisible, and closing the window must quit.
// Call on the GTK thread.
std::shared_ptr<shell::desktop::TrayIcon> create_appindicator_tray(const shell::desktop::TraySpec& spec,
                                                                   std::string& why);

}  // namespace tessaro::gtk
