// The dashboard window on Linux: a GTK 3 window holding a WebKitGTK view.
#pragma once

#include "shell/desktop_facility.hpp"

namespace tessaro::gtk {

// Throws std::runtime_error when GTK cannot start (no display).
std::unique_ptr<shell::desktop::WebviewWindow> create_webview_window(const shell::desktop::WindowSpec& spec);

}  // namespace tessaro::gtk
