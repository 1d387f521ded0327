// The module's entry: the GTK window and the StatusNotifier tray.
#include "shell/desktop_facility.hpp"
#include "shell/gtk/tray_icon_appindicator.hpp"
#include "shell/gtk/webview_window_gtk.hpp"

namespace {

class GtkDesktopFacility final : public tessaro::shell::desktop::DesktopFacility {
 public:
  std::unique_ptr<tessaro::shell::desktop::WebviewWindow> create_window(
      const tessaro::shell::desktop::WindowSpec& spec) override {
    return tessaro::gtk::create_webview_window(spec);
  }
  // Returns null with `why` set when called off the GTK thread or before init_gtk has succeeded.
  std::shared_ptr<tessaro::shell::desktop::TrayIcon> create_tray(const tessaro::shell::desktop::TraySpec& spec,
                                                                 std::string& why) override {
    return tessaro::gtk::create_appindicator_tray(spec, why);
  }
};

}  // namespace

// C linkage and default visibility keep the plain name visible to the loader's dlsym lookup.
extern "C" __attribute__((visibility("default"))) tessaro::shell::desktop::DesktopFacility* tessaro_desktop_facility() {
  // One static object serves every call; callers borrow the pointer and must not delete it.
  static GtkDesktopFacility facility;
  return &facility;
}
