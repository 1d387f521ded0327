// A private graphical session for the window's tests: an X display (Xvfb)
// with a window manager (openbox), optionally a session bus, and on it
// optionally a stand-in panel that hosts StatusNotifier tray icons.
#pragma once

#include "harness.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessaro::testing {

struct WindowGeometry {
  int x = 0, y = 0, width = 0, height = 0;
};

class DesktopSession {
 public:
  DesktopSession();
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  // Each returns false with error() set when the part did not come up.
  bool start_display();
  bool start_bus();
  bool start_panel();  // needs the bus
  const std::string& error() const { return error_; }

  // What a program of this session sees: DISPLAY, the bus (or none), and
  // no accessibility bus (the test bus has none).
  std::map<std::string, std::string> env() const;

  // The id of the managed (mapped or minimised) top-level window with this
  // exact title, as the window manager lists it.
  std::optional<std::string> window_id(const std::string& title);
  // "Normal", "Iconic" or "Withdrawn" (the ICCCM WM_STATE), empty if none.
  std::string wm_state(const std::string& id);
  std::optional<WindowGeometry> geometry(const std::string& id);
  // The minimum size the program asks the window manager for, "W by H".
  std::string min_size(const std::string& id);
  // Asks the window manager to close the window, as its close button does.
  bool close_window(const std::string& title);

  // The screen as RGB bytes, 3 per pixel, rows top-down.
  std::vector<std::uint8_t> screenshot();
  int screen_width() const { return 1920; }
  int screen_height() const { return 1080; }

  // Tray items the stand-in panel has seen register.
  int registered_tray_items();
  // Picks an entry of the last registered item's menu.
  RunResult click_tray_entry(const std::string& label);

  std::string diagnostics() const;

 private:
  RunResult tool(std::vector<std::string> argv);

  TempDir dir_;
  std::string display_;
  std::string bus_address_;
  std::unique_ptr<Child> xvfb_, wm_, bus_, panel_;
  std::string error_;
};

}  // namespace tessaro::testing
