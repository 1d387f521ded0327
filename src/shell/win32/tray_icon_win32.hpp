// The tray icon on Windows: Shell_NotifyIconW on a hidden window of the
// icon's own thread, with the "Mostra" (default) / "Esci" menu.
#pragma once

#include "shell/desktop_facility.hpp"

namespace tessaro::shell::win32 {

std::shared_ptr<desktop::TrayIcon> create_notify_icon_tray(const desktop::TraySpec& spec, std::string& why);

}  // namespace tessaro::shell::win32
