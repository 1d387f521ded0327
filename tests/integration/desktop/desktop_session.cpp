/*
 * Builds a throwaway graphical session out of child processes and learns its state by running
 * command-line X tools and parsing their text. start_display() comes first, since it finds the
 * display number that env() hands to each later tool and program; start_bus() must precede
 * start_panel() for the same reason, the bus address. A start that fails leaves its reason and the
 * child's output in error_. The children's output files, the bus socket, the tray list and the
 * screenshots share the directory dir_.
 */
#include "desktop_session.hpp"

#include <csignal>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace tessaro::testing {

namespace {

const std::string PANEL_SCRIPT = std::string(TESSARO_DESKTOP_TEST_DIR) + "/status_notifier_host.py";

// A child that has not ended 5 seconds after SIGTERM is killed. A null pointer or an ended child
// goes straight to the reset.
void stop(std::unique_ptr<Child>& child) {
  if (child && child->running()) {
    child->signal(SIGTERM);
    if (!child->wait(5s)) child->signal(SIGKILL);
  }
  child.reset();
}

}  // namespace

DesktopSession::DesktopSession() = default;

// Clients end before the servers they are connected to: the panel before the bus, the window
// manager before the X server.
DesktopSession::~DesktopSession() {
  stop(panel_);
  stop(bus_);
  stop(wm_);
  stop(xvfb_);
}

bool DesktopSession::start_display() {
  // -displayfd: Xvfb picks a free display and prints its number. Two
  // started at the same moment may pick the same one, and the second ends
  // at once: it is started again.
  static const std::regex number_line("(^|\n)(\\d+)\n");
  bool up = false;
  for (int attempt = 0; attempt < 5 && display_.empty(); ++attempt) {
    xvfb_ = std::make_unique<Child>(
        std::vector<std::string>{"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0",
                                 std::to_string(screen_width()) + "x" + std::to_string(screen_height()) + "x24"},
        std::map<std::string, std::string>{}, dir_.path() / "xvfb.txt");
    // The wait also ends when Xvfb exits without a number; display_ is then still empty, and that
    // sends the loop round again.
    up = wait_until(
        [&] {
          std::smatch m;
          const std::string out = xvfb_->output();
          // The pattern wants the closing newline, so a number caught half written is not taken:
          // "9" waits, "99\n" gives ":99".
          if (!std::regex_search(out, m, number_line)) return !xvfb_->running();
          display_ = ":" + m[2].str();
          return true;
        },
        20s);
  }
  // up alone proves nothing, as it is also true when the last Xvfb ended without naming a display.
  if (!up || display_.empty()) {
    error_ = "Xvfb did not start:\n" + xvfb_->output();
    return false;
  }
  auto start_wm = [&] {
    wm_ = std::make_unique<Child>(std::vector<std::string>{"openbox"},
                                  std::map<std::string, std::string>{{"DISPLAY", display_}}, dir_.path() / "openbox.txt");
  };
  start_wm();
  // The window manager is up once it has claimed the screen. One that found
  // the display not answering yet (seen on a loaded machine) has ended: it
  // is started again.
  const bool wm_up = wait_until(
      [&] {
        if (!wm_->running()) start_wm();
        return tool({"wmctrl", "-m"}).status == 0;
      },
      20s);
  if (!wm_up) {
    error_ = "openbox did not start:\n" + wm_->output();
    return false;
  }
  return true;
}

bool DesktopSession::start_bus() {
  const fs::path socket = dir_.path() / "bus";
  bus_address_ = "unix:path=" + socket.string();
  bus_ = std::make_unique<Child>(
      std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--address=" + bus_address_},
      std::map<std::string, std::string>{}, dir_.path() / "bus.txt");
  // The socket file marks the daemon as ready. A daemon that died ends the wait too, so running()
  // is asked once more to tell the two apart.
  if (!wait_until([&] { return fs::exists(socket) || !bus_->running(); }, 10s) || !bus_->running()) {
    error_ = "dbus-daemon did not start:\n" + bus_->output();
    return false;
  }
  return true;
}

bool DesktopSession::start_panel() {
  const fs::path items = dir_.path() / "tray-items.txt";
  panel_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/python3", PANEL_SCRIPT, "serve", items.string()},
                                   env(), dir_.path() / "panel.txt");
  if (!wait_until([&] { return fs::exists(items) || !panel_->running(); }, 10s) || !panel_->running()) {
    error_ = "the stand-in panel did not start:\n" + panel_->output();
    return false;
  }
  return true;
}

// Built afresh at each call: a program started before start_bus() gets "disabled:" and keeps it,
// one started later gets the bus.
std::map<std::string, std::string> DesktopSession::env() const {
  return {{"DISPLAY", display_},
          {"WAYLAND_DISPLAY", ""},
          // Without a bus of its own the program must find none (no
          // autolaunch on the machine's bus).
          {"DBUS_SESSION_BUS_ADDRESS", bus_address_.empty() ? "disabled:" : bus_address_},
          {"NO_AT_BRIDGE", "1"}};
}

RunResult DesktopSession::tool(std::vector<std::string> argv) { return run(std::move(argv), env(), 20s); }

std::optional<std::string> DesktopSession::window_id(const std::string& title) {
  RunResult listed = tool({"wmctrl", "-l"});
  std::istringstream lines(listed.output);
  for (std::string line; std::getline(lines, line);) {
    // "0x00c00003  0 host Tessaro"
    std::istringstream fields(line);
    std::string id, desktop, host;
    // Three words are read off, and the rest of the line is the title, blanks included:
    // "0x00c00003  0 host My App" leaves " My App", which loses its one separating blank below.
    fields >> id >> desktop >> host;
    std::string name;
    std::getline(fields, name);
    if (!name.empty() && name.front() == ' ') name.erase(0, 1);
    if (name == title) return id;
  }
  return std::nullopt;
}

std::string DesktopSession::wm_state(const std::string& id) {
  std::smatch m;
  // The match refers into this string, so it needs a name that lives until the group is copied
  // out.
  const std::string out = tool({"xprop", "-id", id, "WM_STATE"}).output;
  static const std::regex state("window state: (\\w+)");
  return std::regex_search(out, m, state) ? m[1].str() : std::string();
}

std::optional<WindowGeometry> DesktopSession::geometry(const std::string& id) {
  const std::string out = tool({"xwininfo", "-id", id}).output;
  auto field = [&](const std::string& name) -> std::optional<int> {
    std::smatch m;
    // The name goes into the pattern unescaped, so it must hold no regex operators. The optional
    // minus admits windows placed past the left or top edge.
    const std::regex re(name + ":\\s+(-?\\d+)");
    if (!std::regex_search(out, m, re)) return std::nullopt;
    return std::stoi(m[1]);
  };
  auto x = field("Absolute upper-left X"), y = field("Absolute upper-left Y");
  auto w = field("Width"), h = field("Height");
  if (!x || !y || !w || !h) return std::nullopt;
  return WindowGeometry{*x, *y, *w, *h};
}

std::string DesktopSession::min_size(const std::string& id) {
  std::smatch m;
  const std::string out = tool({"xprop", "-id", id, "WM_NORMAL_HINTS"}).output;
  static const std::regex min("minimum size: (\\d+ by \\d+)");
  return std::regex_search(out, m, min) ? m[1].str() : std::string();
}

bool DesktopSession::close_window(const std::string& title) {
  auto id = window_id(title);
  // True means the request was sent, not that the window has gone; callers wait for that
  // themselves.
  return id && tool({"wmctrl", "-i", "-c", *id}).status == 0;
}

std::vector<std::uint8_t> DesktopSession::screenshot() {
  const fs::path raw = dir_.path() / "shot.rgb";
  std::error_code ec;
  // The old picture goes first, so a failed capture cannot pass it off as new. The error code
  // keeps a missing file from throwing.
  fs::remove(raw, ec);
  const std::string size = std::to_string(screen_width()) + "x" + std::to_string(screen_height());
  // One raw frame without a header: 1920 x 1080 x 3 = 6220800 bytes.
  tool({"ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size", size, "-i", display_, "-frames:v", "1",
        "-f", "rawvideo", "-pix_fmt", "rgb24", raw.string()});
  const std::string bytes = read_file(raw);
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

int DesktopSession::registered_tray_items() {
  const std::string items = read_file(dir_.path() / "tray-items.txt");
  int count = 0;
  // Counts line ends, so an entry still being written does not count yet.
  for (char c : items) count += (c == '\n');
  return count;
}

RunResult DesktopSession::click_tray_entry(const std::string& label) {
  // A second, short-lived run of the panel script, which must be given the same list file that
  // start_panel() passed to the serving one.
  return run({"/usr/bin/python3", PANEL_SCRIPT, "click", (dir_.path() / "tray-items.txt").string(), label}, env(),
             20s);
}

std::string DesktopSession::diagnostics() const {
  std::string out;
  if (xvfb_) out += "--- Xvfb\n" + xvfb_->output();
  if (wm_) out += "--- openbox\n" + wm_->output();
  if (panel_) out += "--- panel\n" + panel_->output();
  return out;
}

}  // namespace tessaro::testing
