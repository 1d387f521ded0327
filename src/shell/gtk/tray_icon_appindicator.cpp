#include "shell/gtk/tray_icon_appindicator.hpp"

#include "shell/gtk/gtk_thread.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>

namespace tessaro::gtk {

namespace {

using shell::desktop::TraySpec;

constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";

std::string take_error(GError* error) {
  std::string text = error ? error->message : "errore sconosciuto";
  if (error) g_error_free(error);
  return text;
}

// Whether a panel shows StatusNotifier items in this session (`bus` is the
// session bus, kept by the caller).
bool status_notifier_host(GDBusConnection* bus, std::string& why) {
  GError* error = nullptr;
  GVariant* owner = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", WATCHER_NAME), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  if (!owner) {
    why = "bus di sessione: " + take_error(error);
    return false;
  }
  gboolean has_owner = FALSE;
  g_variant_get(owner, "(b)", &has_owner);
  g_variant_unref(owner);
  if (!has_owner) {
    why = "nessun gestore StatusNotifier nella sessione";
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, WATCHER_NAME, WATCHER_PATH, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", WATCHER_NAME, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  if (!reply) {
    why = "gestore StatusNotifier: " + take_error(error);
    return false;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool registered = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  if (value) g_variant_unref(value);
  g_variant_unref(reply);
  if (!registered) why = "nessun pannello mostra le icone di notifica";
  return registered;
}

class AppIndicatorTray final : public shell::desktop::TrayIcon,
                               public std::enable_shared_from_this<AppIndicatorTray> {
 public:
  // Keeps `session_bus` (a reference it takes over) for as long as the
  // indicator lives: the indicator connects to the same shared connection,
  // and a last unref between the host check and that connection could hand
  // it a connection in the middle of closing (seen as "g_dbus_proxy_new:
  // assertion 'G_IS_DBUS_CONNECTION (connection)' failed" and no icon).
  AppIndicatorTray(const TraySpec& spec, GDBusConnection* session_bus) : spec_(spec), session_bus_(session_bus) {}

  // On the GTK thread.
  void build() {
    const std::filesystem::path png(spec_.icon_png);
    const std::string theme_dir = png.parent_path().string();
    const std::string icon_name = png.stem().string();
    indicator_ = app_indicator_new_with_path("tessaro", icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                             theme_dir.c_str());
    app_indicator_set_title(indicator_, spec_.tooltip.c_str());

    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    GtkWidget* show_item = gtk_menu_item_new_with_label(spec_.show_label.c_str());
    GtkWidget* exit_item = gtk_menu_item_new_with_label(spec_.exit_label.c_str());
    g_signal_connect(show_item, "activate", G_CALLBACK(on_show_item), this);
    g_signal_connect(exit_item, "activate", G_CALLBACK(on_exit_item), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), show_item);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), exit_item);
    gtk_widget_show_all(menu_);
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    // Activating the icon itself (where the panel offers it) is "Mostra".
    app_indicator_set_secondary_activate_target(indicator_, show_item);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }

  void run() override {
    std::unique_lock lock(mutex_);
    while (true) {
      cv_.wait(lock, [this] { return stopped_ || !actions_.empty(); });
      if (stopped_) return;
      auto action = std::move(actions_.front());
      actions_.pop_front();
      lock.unlock();
      try {
        action();
      } catch (const std::exception& e) {
        if (spec_.log) spec_.log(std::string("Errore azione icona di notifica: ") + e.what());
      }
      lock.lock();
    }
  }

  void stop() override {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      stopped_ = true;
    }
    cv_.notify_all();
    // The indicator goes away on the GTK thread; the tray object lives
    // until then.
    post_to_gtk_thread([self = shared_from_this()] { self->teardown(); });
  }

 private:
  void enqueue(const std::function<void()>& action) {
    {
      std::lock_guard lock(mutex_);
      if (stopped_ || !action) return;
      actions_.push_back(action);
    }
    cv_.notify_all();
  }

  void teardown() {
    if (!indicator_) return;
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
    indicator_ = nullptr;
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
    menu_ = nullptr;
    if (session_bus_) g_object_unref(session_bus_);
    session_bus_ = nullptr;
  }

  // Menu items answer on the GTK thread; the actions run on the icon's own
  // thread, so that a show waiting on the window (or a quit stopping the
  // service) never blocks the window's loop.
  static void on_show_item(GtkMenuItem*, gpointer self) {
    auto* tray = static_cast<AppIndicatorTray*>(self);
    tray->enqueue(tray->spec_.on_show);
  }
  static void on_exit_item(GtkMenuItem*, gpointer self) {
    auto* tray = static_cast<AppIndicatorTray*>(self);
    tray->enqueue(tray->spec_.on_exit);
  }

  TraySpec spec_;
  GDBusConnection* session_bus_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> actions_;
  bool stopped_ = false;
};

}  // namespace

std::shared_ptr<shell::desktop::TrayIcon> create_appindicator_tray(const TraySpec& spec, std::string& why) {
  if (!on_gtk_thread()) {
    why = "GTK non inizializzato";
    return nullptr;
  }
  if (spec.icon_png.empty()) {
    why = "immagine dell'icona non scritta";
    return nullptr;
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    why = "bus di sessione non disponibile: " + take_error(error);
    return nullptr;
  }
  if (!status_notifier_host(bus, why)) {
    g_object_unref(bus);
    return nullptr;
  }
  auto tray = std::make_shared<AppIndicatorTray>(spec, bus);
  tray->build();
  return tray;
}

}  // namespace tessaro::gtk
