/*
 * Wraps a GTK 3 window and its WebKitGTK view behind the WebviewWindow interface. GTK signals
 * arrive in static functions that get the object back from their user pointer and pass on to the
 * handlers stored by on_closing and on_loaded. The requests that act on the window are handed to
 * the GTK thread, where they first look at gone_, set once the widget is destroyed. The main loop
 * in run lasts until the window is destroyed or a periodic poll sees the stop request.
 */
#include "shell/gtk/webview_window_gtk.hpp"

#include "shell/gtk/gtk_thread.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <stdexcept>

namespace tessaro::gtk {

namespace {

using shell::desktop::WindowSpec;

// The default branch also takes reasons that a newer WebKitGTK may add, so the log line always has
// a text.
const char* termination_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "arresto anomalo";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "limite di memoria superato";
    default:
      return "terminato";
  }
}

class GtkWebviewWindow final : public shell::desktop::WebviewWindow {
 public:
  explicit GtkWebviewWindow(const WindowSpec& spec) : spec_(spec) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), spec.width, spec.height);
    GdkGeometry hints{};
    hints.min_width = spec.min_width;
    hints.min_height = spec.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);

    GdkRGBA background{};
    // Text that does not parse as a colour makes the view black; the CSS rule below still receives
    // it as given.
    if (!gdk_rgba_parse(&background, spec.background.c_str())) gdk_rgba_parse(&background, "#000000");
    // The window's own background shows before the view has drawn at all.
    GtkCssProvider* css = gtk_css_provider_new();
    const std::string rule = "window { background-color: " + spec.background + "; }";
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The style context holds its own reference to the provider, so the one from its creation is
    // dropped here.
    g_object_unref(css);

    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
    webkit_web_view_set_background_color(view_, &background);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

    // The handlers receive a bare pointer to this object, so the widgets must not outlive it; the
    // destructor sees to that.
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete_event), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);

    webkit_web_view_load_uri(view_, spec.url.c_str());
    gtk_widget_show(GTK_WIDGET(view_));
    // Showing a GTK window does not show its children. The view is therefore shown by itself
    // above, and a window started hidden needs only its own show later.
    if (!spec.start_hidden) gtk_widget_show(window_);
  }

  ~GtkWebviewWindow() override {
    // Destroying the window emits "destroy", so on_destroy runs here while the members still
    // exist.
    if (!gone_) gtk_widget_destroy(window_);
  }

  void on_closing(std::function<bool()> handler) override { closing_ = std::move(handler); }

  bool on_loaded(std::function<void()> handler) override {
    loaded_ = std::move(handler);
    return true;
  }

  bool show(std::string& error) override {
    return call_on_gtk_thread(
        [this](std::string& err) {
          // Tested on the GTK thread, where the window is also destroyed, so it cannot vanish
          // between this test and the calls below.
          if (gone_) {
            err = "finestra chiusa";
            return false;
          }
          gtk_widget_show(window_);
          // Showing alone would leave a minimised window minimised; it is restored and then
          // brought to the front.
          gtk_window_deiconify(GTK_WINDOW(window_));
          gtk_window_present(GTK_WINDOW(window_));
          return true;
        },
        error);
  }

  bool hide(std::string& error) override {
    return call_on_gtk_thread(
        [this](std::string& err) {
          if (gone_) {
            err = "finestra chiusa";
            return false;
          }
          gtk_widget_hide(window_);
          return true;
        },
        error);
  }

  bool minimize(std::string& error) override {
    return call_on_gtk_thread(
        [this](std::string& err) {
          if (gone_) {
            err = "finestra chiusa";
            return false;
          }
          gtk_window_iconify(GTK_WINDOW(window_));
          return true;
        },
        error);
  }

  void destroy() override {
    // Posted without waiting for a result. The flag is read when the task runs, so a second
    // request finds the window gone and does nothing; the object must still exist by then.
    post_to_gtk_thread([this] {
      if (!gone_) gtk_widget_destroy(window_);
    });
  }

  void run(const std::function<bool()>& stop_requested) override {
    // The "destroy" signal has already been spent on a window that is gone, so it could not end a
    // loop started now.
    if (gone_) return;
    stop_requested_ = stop_requested;
    // A stop request is noticed at the next tick, about 200 ms later at most while the loop is
    // free.
    poll_id_ = g_timeout_add(200, on_poll, this);
    gtk_main();
    // Still set when the window's destruction ended the loop. When on_poll ended it, the source
    // removes itself and the id is already 0, which avoids removing it twice.
    if (poll_id_ != 0) g_source_remove(poll_id_);
    poll_id_ = 0;
  }

 private:
  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer self) {
    auto* w = static_cast<GtkWebviewWindow*>(self);
    if (!w->closing_) return FALSE;
    // TRUE stops GTK's default handling and keeps the window; FALSE lets GTK destroy it, which
    // leads to on_destroy and the end of the loop.
    return w->closing_() ? TRUE : FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer self) {
    auto* w = static_cast<GtkWebviewWindow*>(self);
    w->gone_ = true;
    // The window can also be destroyed before run or from the destructor, when there is no main
    // loop to quit.
    if (gtk_main_level() > 0) gtk_main_quit();
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto* w = static_cast<GtkWebviewWindow*>(self);
    // The start-up display belongs to the first page only: a reload after a
    // crashed web process must not hide a window the user brought back.
    if (event != WEBKIT_LOAD_FINISHED || w->loaded_once_) return;
    // Set even when no handler is stored, so a handler given after the first load is not called by
    // a later one.
    w->loaded_once_ = true;
    if (w->loaded_) w->loaded_();
  }

  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                        gpointer self) {
    auto* w = static_cast<GtkWebviewWindow*>(self);
    if (w->spec_.log)
      w->spec_.log(std::string("Processo della pagina terminato (") + termination_reason(reason) +
                   "): ricarico la dashboard");
    webkit_web_view_reload(view);
  }

  static gboolean on_poll(gpointer self) {
    auto* w = static_cast<GtkWebviewWindow*>(self);
    if (w->stop_requested_ && w->stop_requested_()) {
      w->poll_id_ = 0;
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }

  WindowSpec spec_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // Goes from false to true once and never back; from then on window_ and view_ must not be
  // touched.
  std::atomic<bool> gone_{false};
  bool loaded_once_ = false;
  std::function<bool()> closing_;
  std::function<void()> loaded_;
  std::function<bool()> stop_requested_;
  guint poll_id_ = 0;
};

}  // namespace

std::unique_ptr<shell::desktop::WebviewWindow> create_webview_window(const WindowSpec& spec) {
  std::string error;
  // GTK must be initialised before the constructor creates its first widget.
  if (!init_gtk(error)) throw std::runtime_error(error);
  return std::make_unique<GtkWebviewWindow>(spec);
}

}  // namespace tessaro::gtk
