// The platform's desktop facility under the window front end: a window that
// shows the dashboard, and a tray icon with a two-item menu. On Linux it is
// the module tessaro-window.so (GTK and WebKitGTK), loaded at run time so
// that the service still starts, with the browser, where those libraries are
// missing; on Windows it is built into the program.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tessaro::shell::desktop {

using LogFn = std::function<void(const std::string&)>;

struct WindowSpec {
  std::string url;
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  std::string background;  // "#rrggbb", shown until the page paints
  // A facility that can create the window hidden does so (no flash of a
  // window that the start-up display hides a second later).
  bool start_hidden = false;
  LogFn log;  // the start-up log
};

class WebviewWindow {
 public:
  virtual ~WebviewWindow() = default;
  // Runs on the window's thread when the user closes the window; returning
  // true cancels the close.
  virtual void on_closing(std::function<bool()> handler) = 0;
  // Runs on the window's thread once the first page has loaded. False when
  // the facility has no such event.
  virtual bool on_loaded(std::function<void()> handler) = 0;
  // Callable from any thread; false with `error` set when it did not happen.
  virtual bool show(std::string& error) = 0;
  virtual bool hide(std::string& error) = 0;
  virtual bool minimize(std::string& error) = 0;
  // Callable from any thread; ends run().
  virtual void destroy() = 0;
  // The window's loop on the calling thread, until the window is gone or
  // `stop_requested` (polled a few times a second) answers true. Throws
  // std::runtime_error when the loop cannot run.
  virtual void run(const std::function<bool()>& stop_requested) = 0;
};

struct TraySpec {
  std::string name;
  std::string tooltip;
  int icon_size = 0;                  // square
  std::vector<std::uint8_t> icon_rgba;  // icon_size * icon_size * 4 bytes
  std::string icon_png;               // the same picture as a PNG file
  std::string show_label, exit_label;
  // Run on the icon's own thread (inside run()).
  std::function<void()> on_show, on_exit;
  LogFn log;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // The icon's own loop, on the thread that calls it, until stop().
  virtual void run() = 0;
  // Callable from any thread, the loop's own included; removes the icon.
  virtual void stop() = 0;
};

class DesktopFacility {
 public:
  virtual ~DesktopFacility() = default;
  // Throws std::runtime_error when no window can be made (no display...).
  virtual std::unique_ptr<WebviewWindow> create_window(const WindowSpec& spec) = 0;
  // Null with `why` set where there is no tray (no tray host on the desktop).
  virtual std::shared_ptr<TrayIcon> create_tray(const TraySpec& spec, std::string& why) = 0;
};

// The facility of this system, or null with `error` saying why.
DesktopFacility* load_desktop_facility(std::string& error);

}  // namespace tessaro::shell::desktop

// The module's one exported symbol (Linux).
extern "C" tessaro::shell::desktop::DesktopFacility* tessaro_desktop_facility();
