/*
 * Shows the tray icon and turns clicks on it into the actions of the spec. start() launches a
 * thread that creates the window, the picture and the icon, and blocks until that has worked or
 * failed; the same thread then pumps messages and runs the actions, since a window's messages go
 * to the thread that made it. stop() only posts a message, and the icon's removal, the window's
 * end and the end of the loop follow from it in turn. The mutex and phase_ carry the state between
 * that thread and the callers of start(), run() and stop().
 */
#include "shell/win32/tray_icon_win32.hpp"

#include "platform/win32/wide_text.hpp"

// The icon's picture is a GDI bitmap.
#undef NOGDI
#include <windows.h>
#include <shellapi.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace tessaro::shell::win32 {

namespace {

using desktop::TraySpec;

constexpr UINT WM_TRAY_CALLBACK = WM_APP + 1;
constexpr UINT WM_TRAY_STOP = WM_APP + 2;
constexpr UINT ID_SHOW = 1;
constexpr UINT ID_EXIT = 2;
const wchar_t* const WINDOW_CLASS = L"TessaroTrayWindow";

// Returns null for a picture whose size does not match; at 64 x 64 it must hold exactly 64 * 64 *
// 4 = 16384 bytes. The tray then appears without a picture, as icon_data() leaves NIF_ICON out.
HICON icon_from_rgba(const TraySpec& spec) {
  const int size = spec.icon_size;
  if (size <= 0 || spec.icon_rgba.size() != static_cast<std::size_t>(size) * size * 4) return nullptr;
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof(header);
  header.bV5Width = size;
  header.bV5Height = -size;  // top-down rows, as the picture is stored
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP color = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (!color || !bits) return nullptr;
  auto* out = static_cast<std::uint8_t*>(bits);
  for (std::size_t i = 0; i < spec.icon_rgba.size(); i += 4) {
    // The masks put blue in the lowest byte, so red and blue swap places: an opaque red pixel 255,
    // 0, 0, 255 is stored as 0, 0, 255, 255, which reads as 0xFFFF0000.
    out[i + 0] = spec.icon_rgba[i + 2];
    out[i + 1] = spec.icon_rgba[i + 1];
    out[i + 2] = spec.icon_rgba[i + 0];
    out[i + 3] = spec.icon_rgba[i + 3];
  }
  HBITMAP mask = CreateBitmap(size, size, 1, 1, nullptr);
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmMask = mask;
  info.hbmColor = color;
  HICON icon = CreateIconIndirect(&info);
  // CreateIconIndirect copies both bitmaps, so they are ours to delete whether or not it worked.
  DeleteObject(mask);
  DeleteObject(color);
  return icon;
}

class NotifyIconTray final : public desktop::TrayIcon, public std::enable_shared_from_this<NotifyIconTray> {
 public:
  explicit NotifyIconTray(const TraySpec& spec) : spec_(spec) {}

  // Starts the icon's thread and waits until its window and icon exist:
  // a tray that cannot be shown must be known at once (closing the window
  // then quits). False with `why` set.
  bool start(std::string& why) {
    std::unique_lock lock(mutex_);
    // The thread holds a shared reference, so the object outlives its message loop even if the
    // callers drop theirs.
    thread_ = std::thread([self = shared_from_this()] { self->loop(); });
    cv_.wait(lock, [this] { return phase_ != Phase::starting; });
    if (phase_ == Phase::running) return true;
    why = start_error_;
    // loop() takes the mutex once more before it ends, so joining with it held would deadlock.
    lock.unlock();
    thread_.join();
    return false;
  }

  // The message loop runs on the icon's own thread; run() only waits for it.
  void run() override {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return phase_ == Phase::ended; });
  }

  void stop() override {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    // DestroyWindow works only on the window's own thread, hence a message. Not waiting for the
    // result also lets a menu action on that thread call stop().
    if (hwnd_) PostMessageW(hwnd_, WM_TRAY_STOP, 0, 0);
  }

  ~NotifyIconTray() override {
    // The last reference may be the one the icon's thread holds, and a thread cannot join itself;
    // destroying a joinable std::thread would end the program.
    if (thread_.joinable()) thread_.detach();
  }

 private:
  enum class Phase { starting, running, ended };

  void loop() {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    static std::once_flag registered;
    std::call_once(registered, [instance] {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof(wc);
      wc.lpfnWndProc = window_proc;
      wc.hInstance = instance;
      wc.lpszClassName = WINDOW_CLASS;
      RegisterClassExW(&wc);
    });
    taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
    // A hidden top-level window (not message-only): it hears the taskbar's
    // restart and can own the menu.
    HWND hwnd = CreateWindowExW(0, WINDOW_CLASS, L"Tessaro", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, instance, this);
    std::string error;
    if (!hwnd) {
      error = "finestra dell'icona non creata: " + platform::win32::last_error_text();
    } else {
      {
        std::lock_guard lock(mutex_);
        // From here on window_proc passes messages to handle(); those sent during creation went to
        // DefWindowProcW.
        hwnd_ = hwnd;
      }
      icon_ = icon_from_rgba(spec_);
      if (!add_icon()) {
        error = "Shell_NotifyIconW non riuscita: " + platform::win32::last_error_text();
        DestroyWindow(hwnd);
        hwnd_ = nullptr;
      }
    }
    {
      std::lock_guard lock(mutex_);
      start_error_ = error;
      phase_ = error.empty() ? Phase::running : Phase::ended;
      // A stop() that came before the window existed could not post.
      if (error.empty() && stopped_) PostMessageW(hwnd_, WM_TRAY_STOP, 0, 0);
    }
    cv_.notify_all();
    if (error.empty()) {
      MSG msg;
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
    }
    if (icon_) DestroyIcon(icon_);
    {
      std::lock_guard lock(mutex_);
      phase_ = Phase::ended;
      hwnd_ = nullptr;
    }
    cv_.notify_all();
  }

  void log(const std::string& line) const {
    if (spec_.log) spec_.log(line);
  }

  NOTIFYICONDATAW icon_data() const {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof(nid);
    // The shell knows the icon by window and id together, so NIM_DELETE must carry the same pair
    // as NIM_ADD.
    nid.hWnd = hwnd_;
    nid.uID = 1;
    nid.uFlags = NIF_MESSAGE | NIF_TIP | (icon_ ? NIF_ICON : 0);
    nid.uCallbackMessage = WM_TRAY_CALLBACK;
    nid.hIcon = icon_;
    const std::wstring tip = platform::win32::to_wide(spec_.tooltip);
    // The structure is zeroed, so copying at most one character less than the array holds keeps
    // the final null on a long tooltip.
    wcsncpy(nid.szTip, tip.c_str(), sizeof(nid.szTip) / sizeof(wchar_t) - 1);
    return nid;
  }

  bool add_icon() {
    NOTIFYICONDATAW nid = icon_data();
    return Shell_NotifyIconW(NIM_ADD, &nid) != FALSE;
  }

  void show_menu() {
    HMENU menu = CreatePopupMenu();
    AppendMenuW(menu, MF_STRING, ID_SHOW, platform::win32::to_wide(spec_.show_label).c_str());
    AppendMenuW(menu, MF_STRING, ID_EXIT, platform::win32::to_wide(spec_.exit_label).c_str());
    SetMenuDefaultItem(menu, ID_SHOW, FALSE);
    POINT at{};
    GetCursorPos(&at);
    // The menu closes when the user clicks elsewhere only if our window is
    // in the foreground (and the WM_NULL after it is the documented fix).
    SetForegroundWindow(hwnd_);
    const UINT chosen =
        static_cast<UINT>(TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, at.x, at.y, 0, hwnd_, nullptr));
    PostMessageW(hwnd_, WM_NULL, 0, 0);
    DestroyMenu(menu);
    if (chosen == ID_SHOW) act(spec_.on_show);
    if (chosen == ID_EXIT) act(spec_.on_exit);
  }

  // Runs on the icon's thread. A std::exception is logged here instead of passing through the
  // window procedure into system code.
  void act(const std::function<void()>& action) {
    if (!action) return;
    try {
      action();
    } catch (const std::exception& e) {
      log(std::string("Errore azione icona di notifica: ") + e.what());
    }
  }

  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_TRAY_CALLBACK) {
      switch (LOWORD(lparam)) {
        case WM_LBUTTONUP:
        case WM_LBUTTONDBLCLK:
          act(spec_.on_show);  // activating the icon runs the default item
          break;
        case WM_RBUTTONUP:
        case WM_CONTEXTMENU:
          show_menu();
          break;
      }
      return 0;
    }
    if (message == WM_TRAY_STOP) {
      NOTIFYICONDATAW nid = icon_data();
      // The icon goes while its window still exists. DestroyWindow then sends WM_DESTROY, whose
      // PostQuitMessage ends the message loop in loop().
      Shell_NotifyIconW(NIM_DELETE, &nid);
      DestroyWindow(hwnd_);
      return 0;
    }
    if (message == WM_DESTROY) {
      PostQuitMessage(0);
      return 0;
    }
    if (taskbar_created_ != 0 && message == taskbar_created_) {
      add_icon();  // Explorer restarted and lost every icon
      return 0;
    }
    return DefWindowProcW(hwnd_, message, wparam, lparam);
  }

  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    // WM_NCCREATE brings the `this` given to CreateWindowExW; it is stored with the window so that
    // later messages find their object.
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<NotifyIconTray*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self || !self->hwnd_) return DefWindowProcW(hwnd, message, wparam, lparam);
    return self->handle(message, wparam, lparam);
  }

  TraySpec spec_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::thread thread_;
  Phase phase_ = Phase::starting;
  std::string start_error_;
  bool stopped_ = false;
  HWND hwnd_ = nullptr;
  HICON icon_ = nullptr;
  UINT taskbar_created_ = 0;
};

}  // namespace

std::shared_ptr<desktop::TrayIcon> create_notify_icon_tray(const TraySpec& spec, std::string& why) {
  auto tray = std::make_shared<NotifyIconTray>(spec);
  if (!tray->start(why)) return nullptr;
  return tray;
}

}  // namespace tessaro::shell::win32
