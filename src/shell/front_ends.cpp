/*
 * Opens the dashboard in a browser and tracks whether the user asked to quit. Each way of showing
 * it falls back to a simpler one: the app-mode window to the default browser, that to a message
 * box, and the box to standard output and the log. Quit requests arrive through a callback that
 * sets one flag, which the wait loop polls, so install_interrupt_handlers has to run before a wait
 * can end that way.
 */
#include "shell/front_ends.hpp"

#include "platform/desktop.hpp"
#include "platform/quit_signals.hpp"
#include "shell/startup_log.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <thread>

namespace tessaro::shell {

namespace {

// Atomic because the callback can run inside a signal handler or on the thread Windows uses for
// console events. It is never reset, so one request holds until the process ends.
std::atomic<bool> g_interrupted{false};

void on_quit_request() { g_interrupted.store(true); }

}  // namespace

std::optional<std::string> _find_chrome_edge() {
  static const char* const candidates[] = {
      "C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe",
      "C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe",
      "C:\\Program Files (x86)\\Google\\Chrome\\Application\\chrome.exe",
      "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe",
  };
  // With an error_code, a path that cannot be examined counts as absent instead of throwing.
  std::error_code ec;
  for (const char* path : candidates) {
    if (std::filesystem::exists(path, ec)) return std::string(path);
  }
  return std::nullopt;
}

bool _show_message(const std::string& text) {
  if (platform::show_message_box(text)) return true;
  try {
    std::cout << text << std::endl;
  } catch (...) {
  }
  _log(text);
  return false;
}

void _open_browser(const std::string& url) {
  if (platform::open_default_browser(url)) {
    _log("Browser aperto con il gestore predefinito del sistema");
    return;
  }
  _log("Apertura browser non riuscita");
  _show_message("Impossibile aprire il browser automaticamente.\nApri manualmente:\n" + url);
}

void _open_dual(const std::string& url) {
  std::string error;
  auto bounds = platform::virtual_screen_bounds(error);
  if (!bounds) {
    if (!error.empty()) _log("GetSystemMetrics dual fallito: " + error);
    _open_browser(url);
    return;
  }
  auto browser = _find_chrome_edge();
  if (!browser) {
    _open_browser(url);
    return;
  }
  // The window covers the whole virtual screen: two 1920x1080 monitors side by side give a size of
  // 3840,1080. The position can be negative, as with x = -1920 when the second monitor stands left
  // of the primary.
  const std::vector<std::string> argv = {
      *browser, "--app=" + url, fmt::format("--window-size={},{}", bounds->width, bounds->height),
      fmt::format("--window-position={},{}", bounds->x, bounds->y)};
  if (!platform::spawn_detached(argv, error)) {
    _log("Apertura dual fallita: " + error);
    _open_browser(url);
    return;
  }
  _log(fmt::format("Dual monitor aperto: {}x{} @ {},{}", bounds->width, bounds->height, bounds->x, bounds->y));
}

void install_interrupt_handlers() { platform::install_quit_handlers(on_quit_request); }

void _print_dashboard_address(const std::string& url) {
  // The terminal is the operator's own: the plain address, never the token.
  std::fputs(("Dashboard: " + url + "\n").c_str(), stdout);
  // Output to a pipe or file is normally held in a buffer, so without the flush a reader could
  // wait long for the address.
  std::fflush(stdout);
}

bool _interrupt_requested() { return g_interrupted.load(); }

void _wait_for_user_interrupt() {
  while (!g_interrupted.load()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

}  // namespace tessaro::shell
