// Windows: the facility is built into the program.
#include "shell/desktop_facility.hpp"
#include "shell/win32/app_mode_window_win32.hpp"
#include "shell/win32/tray_icon_win32.hpp"

namespace tessaro::shell::desktop {

namespace {

// Forwards both calls to the Windows implementations: create_window throws when no browser is
// found, create_tray returns null with `why` set.
class Win32DesktopFacility final : public DesktopFacility {
 public:
  std::unique_ptr<WebviewWindow> create_window(const WindowSpec& spec) override {
    return win32::create_app_mode_window(spec);
  }
  std::shared_ptr<TrayIcon> create_tray(const TraySpec& spec, std::string& why) override {
    return win32::create_notify_icon_tray(spec, why);
  }
};

}  // namespace

// Never returns null here, so the error text stays untouched; the caller does not own the static
// object.
DesktopFacility* load_desktop_facility(std::string&) {
  static Win32DesktopFacility facility;
  return &facility;
}

}  // namespace tessaro::shell::desktop
