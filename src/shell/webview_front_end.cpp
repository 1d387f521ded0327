// The window front end: the dashboard in a window of its own with a tray
// icon; closing the window hides it while the tray is there, and quits the
// program where there is none.
#include "shell/webview_front_end.hpp"

#include "config/config_dir.hpp"
#include "config/settings.hpp"
#include "logging/log_manager.hpp"
#include "platform/desktop.hpp"
#include "shell/child_cleanup.hpp"
#include "shell/front_ends.hpp"
#include "shell/server_thread.hpp"
#include "shell/startup_log.hpp"
#include "shell/tray_image.hpp"

#ifndef _WIN32
#include "platform/posix/xdg_desktop_entry.hpp"
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tessaro::shell {

namespace {

std::mutex g_tray_mutex;
std::shared_ptr<desktop::TrayIcon> g_tray_icon;

// The window whose closing event _on_closing answers.
desktop::WebviewWindow* g_window = nullptr;

// Set by the first orderly quit. The tray's "Esci" quits on the tray's
// thread and ends the window first, which also ends the window loop on the
// main thread: that thread must then leave the quit to the first one
// instead of stopping the service a second time.
std::atomic<bool> g_quitting{false};

[[noreturn]] void wait_for_the_quit_in_progress() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

std::string what_of(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "errore sconosciuto";
  }
}

// Returns true to cancel the close.
bool _on_closing() {
  if (_has_tray_icon()) {
    std::string error;
    bool hidden = false;
    try {
      hidden = g_window && g_window->hide(error);
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (!hidden) _log("Errore hide finestra: " + error);
    return true;
  }
  _log("Chiusura finestra richiesta");
  _quit_app();
}

struct StartupDisplay {
  bool start_minimized = false;
  bool hide_to_tray = false;

  // Throws on failure, with the window's own reason.
  void apply(desktop::WebviewWindow& window) const {
    std::string error;
    if (hide_to_tray) {
      if (!window.hide(error)) throw std::runtime_error(error);
    } else if (start_minimized) {
      if (!window.minimize(error)) throw std::runtime_error(error);
    }
  }
};

// The one-shot timer of the start-up display, on its own thread; joined
// (and cut short) when the front end returns.
class StartupTimer {
 public:
  StartupTimer(desktop::WebviewWindow& window, StartupDisplay display)
      : thread_([this, &window, display] {
          std::unique_lock lock(mutex_);
          if (cv_.wait_for(lock, std::chrono::seconds(1), [this] { return cancelled_; })) return;
          lock.unlock();
          try {
            display.apply(window);  // _apply_startup_later: failures ignored
          } catch (...) {
          }
        }) {}
  ~StartupTimer() {
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool cancelled_ = false;
  std::thread thread_;
};

// Linux: the launcher in the user's applications menu, with the logo, kept
// pointing at this program (Windows has its installer's Start menu entry).
void refresh_launcher() {
#ifndef _WIN32
  std::string error;
  if (platform::xdg::refresh_launcher(_logo_path(), error)) {
    _log("Collegamento nel menu delle applicazioni: " + platform::xdg::launcher_path().string());
  } else if (!error.empty()) {
    _log("Errore collegamento nel menu delle applicazioni: " + error);
  }
#endif
}

}  // namespace

bool _has_tray_icon() {
  std::lock_guard lock(g_tray_mutex);
  return g_tray_icon != nullptr;
}

std::shared_ptr<desktop::TrayIcon> create_tray_icon(const std::string& url, std::function<void()> show_callback,
                                                    std::function<void()> exit_callback) {
  try {
    std::string error;
    desktop::DesktopFacility* facility = desktop::load_desktop_facility(error);
    if (!facility) return nullptr;
    auto image = _default_icon_image();
    if (!image) return nullptr;

    desktop::TraySpec spec;
    spec.name = "Tessaro";
    spec.tooltip = "Tessaro";
    spec.icon_size = image->width;
    spec.icon_rgba = image->pixels;
    // Status-notifier hosts take the picture as a file.
    const auto png = config::config_dir() / "tray" / "tessaro-tray.png";
    if (write_png(*image, png)) spec.icon_png = png.string();
    spec.show_label = "Mostra";
    spec.exit_label = "Esci";
    spec.log = [](const std::string& line) { _log(line); };
    if (show_callback) {
      spec.on_show = std::move(show_callback);
    } else {
      spec.on_show = [url] { _open_browser(url); };
    }
    // The icon is not known yet when the menu's actions are made.
    auto icon_slot = std::make_shared<std::weak_ptr<desktop::TrayIcon>>();
    spec.on_exit = [exit_callback = std::move(exit_callback), icon_slot] {
      if (exit_callback) exit_callback();
      if (auto icon = icon_slot->lock()) icon->stop();
      platform::exit_now(0);
    };
    std::string why;
    auto icon = facility->create_tray(spec, why);
    if (!icon) {
      _log("Icona di notifica non disponibile: " + why);
      return nullptr;
    }
    *icon_slot = icon;
    return icon;
  } catch (...) {
    logs().error("Errore creazione icona tray: " + what_of(std::current_exception()), {}, 30.0);
    return nullptr;
  }
}

void _start_tray(const std::string& url, desktop::WebviewWindow* window, std::function<void()> quit_callback) {
  try {
    auto show = [url, window] {
      std::string error;
      bool shown = false;
      try {
        shown = window && window->show(error);
      } catch (const std::exception& e) {
        error = e.what();
      }
      if (!shown) {
        _log("Errore mostra finestra da tray: " + error);
        _open_browser(url);
      }
    };
    auto exit = [window, quit_callback] {
      _log("Uscita richiesta da tray");
      if (quit_callback) {
        quit_callback();
        return;
      }
      try {
        if (window) window->destroy();
      } catch (...) {
      }
      platform::exit_now(0);
    };
    auto icon = create_tray_icon(url, show, exit);
    {
      std::lock_guard lock(g_tray_mutex);
      g_tray_icon = icon;
    }
    if (icon) {
      // The thread keeps its own reference: _destroy_tray only stops it.
      std::thread([icon] { icon->run(); }).detach();
      _log("Icona di notifica avviata");
    }
  } catch (...) {
    _log("Errore avvio icona tray: " + what_of(std::current_exception()));
  }
}

void _destroy_tray() {
  std::shared_ptr<desktop::TrayIcon> icon;
  {
    std::lock_guard lock(g_tray_mutex);
    icon.swap(g_tray_icon);
  }
  if (!icon) return;
  try {
    icon->stop();
  } catch (...) {
  }
}

void _quit_app() {
  if (g_quitting.exchange(true)) wait_for_the_quit_in_progress();
  _destroy_tray();
  // The window goes first, so that its page does not reload (and start its
  // processes again) while the children are being ended.
  try {
    if (g_window) g_window->destroy();
  } catch (...) {
  }
  try {
    _stop_server(3.0);
  } catch (...) {
  }
  try {
    _cleanup_children();
  } catch (...) {
  }
  try {
    if (auto saved = logs().save_to_file()) {
      _log("Log salvato: " + saved->string());
    } else {
      _log("Errore salvataggio log: scrittura non riuscita");
    }
  } catch (...) {
    _log("Errore salvataggio log: " + what_of(std::current_exception()));
  }
  _log("Tessaro chiuso");
  platform::exit_now(0);
}

void _run_with_webview(const std::string& url, const config::AppSettings& settings, bool no_tray) {
  try {
    std::string error;
    desktop::DesktopFacility* facility = desktop::load_desktop_facility(error);
    if (!facility) throw std::runtime_error(error);
    _log("Apertura finestra nativa");
    refresh_launcher();

    StartupDisplay display;
    display.start_minimized = settings.start_minimized || settings.minimize_to_tray;
    display.hide_to_tray = settings.minimize_to_tray && !no_tray;

    desktop::WindowSpec spec;
    spec.url = url;
    spec.title = "Tessaro";
    spec.width = 1600;
    spec.height = 1000;
    spec.min_width = 1200;
    spec.min_height = 800;
    spec.background = "#0a0a0a";
    spec.start_hidden = display.hide_to_tray;
    spec.log = [](const std::string& line) { _log(line); };
    std::unique_ptr<desktop::WebviewWindow> window = facility->create_window(spec);
    g_window = window.get();

    window->on_closing([] { return _on_closing(); });
    desktop::WebviewWindow* raw = window.get();
    const bool has_loaded_event = window->on_loaded([raw, display] {
      try {
        display.apply(*raw);
      } catch (...) {
        _log("Errore durante inizializzazione finestra: " + what_of(std::current_exception()));
      }
    });
    if (!has_loaded_event) _log("La finestra non segnala il caricamento della pagina: vale solo il timer di avvio");
    {
      StartupTimer timer(*window, display);
      if (!no_tray) _start_tray(url, window.get(), [] { _quit_app(); });
      window->run([] { return _interrupt_requested(); });
      if (g_quitting) wait_for_the_quit_in_progress();
    }
    _destroy_tray();
    g_window = nullptr;
  } catch (...) {
    g_window = nullptr;
    _destroy_tray();
    const std::string reason = what_of(std::current_exception());
    _log("Webview non disponibile: " + reason);
    _show_message("Finestra nativa non disponibile, apro il browser:\n" + url);
    _open_browser(url);
    _wait_for_user_interrupt();
  }
}

}  // namespace tessaro::shell
