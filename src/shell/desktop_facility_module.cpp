// Linux: the window and the tray live in tessaro-window.so beside the
// program, loaded on first use. A machine without GTK or WebKitGTK (or
// without the module) gets the reason, and the front end the browser.
#include "shell/desktop_facility.hpp"

#include "platform/paths.hpp"

#include <dlfcn.h>

#include <mutex>

namespace tessaro::shell::desktop {

DesktopFacility* load_desktop_facility(std::string& error) {
  static std::once_flag once;
  static DesktopFacility* facility = nullptr;
  static std::string load_error;
  std::call_once(once, [] {
    const auto module = platform::executable_path().parent_path() / "tessaro-window.so";
    void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = dlerror();
      load_error = why ? why : ("modulo non caricato: " + module.string());
      return;
    }
    using Entry = DesktopFacility* (*)();
    auto entry = reinterpret_cast<Entry>(dlsym(handle, "tessaro_desktop_facility"));
    if (!entry) {
      load_error = "modulo senza tessaro_desktop_facility: " + module.string();
      return;
    }
    facility = entry();
    if (!facility) load_error = "il modulo della finestra non si e avviato";
  });
  if (!facility) error = load_error;
  return facility;
}

}  // namespace tessaro::shell::desktop
