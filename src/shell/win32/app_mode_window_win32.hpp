// The dashboard window on Windows. A mingw build has no WebView2 loader, so
// an Edge or Chrome app-mode window with a profile folder of its own stands
// in: "show" starts it (or brings it forward), "hide" closes it, and the
// user closing it is the closing event. Closing cannot be cancelled here:
// with a tray the service keeps running and "Mostra" opens it again.
#pragma once

#include "shell/desktop_facility.hpp"

namespace tessaro::shell::win32 {

// Throws std::runtime_error when neither Edge nor Chrome is installed.
std::unique_ptr<desktop::WebviewWindow> create_app_mode_window(const desktop::WindowSpec& spec);

}  // namespace tessaro::shell::win32
