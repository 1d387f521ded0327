/*
 * Runs the dashboard as a browser process and treats the life of that process as the life of the
 * window. run() polls the process handle on its caller's thread, while show(), hide(), minimize()
 * and destroy() may come from other threads; one mutex guards the handle, the process id and the
 * destroyed mark. A browser that ends while its handle is still stored counts as closed by the
 * user, since hide() and destroy() clear the handle themselves. Methods ending in _locked expect
 * the mutex to be held.
 */
#include "shell/win32/app_mode_window_win32.hpp"

#include "platform/paths.hpp"
#include "platform/win32/command_line_quote.hpp"
#include "platform/win32/wide_text.hpp"
#include "shell/front_ends.hpp"

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tessaro::shell::win32 {

namespace {

namespace fs = std::filesystem;
using desktop::WindowSpec;

struct FoundWindow {
  DWORD pid = 0;
  HWND hwnd = nullptr;
};

// Skips hidden and owned windows, so that a helper window or dialog of the same process is not
// taken for the main one. FALSE ends the enumeration at the first match.
BOOL CALLBACK match_window(HWND hwnd, LPARAM param) {
  auto* found = reinterpret_cast<FoundWindow*>(param);
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  if (pid == found->pid && IsWindowVisible(hwnd) && GetWindow(hwnd, GW_OWNER) == nullptr) {
    found->hwnd = hwnd;
    return FALSE;
  }
  return TRUE;
}

HWND top_window_of(DWORD pid) {
  FoundWindow found{pid, nullptr};
  EnumWindows(match_window, reinterpret_cast<LPARAM>(&found));
  return found.hwnd;
}

// A profile of its own keeps the browser from handing the page to an instance the user already has
// open and exiting at once, which would look like a closed window.
fs::path profile_folder() {
  const std::string local = platform::win32::environment_variable(L"LOCALAPPDATA");
  const fs::path base = local.empty() ? platform::temp_dir() : fs::path(platform::win32::to_wide(local));
  return base / "Tessaro" / "finestra";
}

class AppModeWindow final : public desktop::WebviewWindow {
 public:
  AppModeWindow(const WindowSpec& spec, std::string browser) : spec_(spec), browser_(std::move(browser)) {
    if (!spec.start_hidden) {
      std::string error;
      std::lock_guard lock(mutex_);
      if (!launch_locked(error)) throw std::runtime_error(error);
    }
  }

  ~AppModeWindow() override {
    std::lock_guard lock(mutex_);
    close_locked();
  }

  void on_closing(std::function<bool()> handler) override { closing_ = std::move(handler); }
  // False tells the front end that no page-loaded event will come, so the start-up display rests
  // on its timer.
  bool on_loaded(std::function<void()>) override { return false; }

  bool show(std::string& error) override {
    std::lock_guard lock(mutex_);
    if (destroyed_) {
      error = "finestra chiusa";
      return false;
    }
    if (running_locked()) {
      if (HWND hwnd = top_window_of(pid_)) {
        ShowWindow(hwnd, SW_RESTORE);
        SetForegroundWindow(hwnd);
      }
      return true;
    }
    if (!launch_locked(error)) return false;
    cv_.notify_all();
    return true;
  }

  bool hide(std::string&) override {
    std::lock_guard lock(mutex_);
    close_locked();
    cv_.notify_all();
    return true;
  }

  bool minimize(std::string& error) override {
    DWORD pid = 0;
    {
      std::lock_guard lock(mutex_);
      if (!running_locked()) return true;  // nothing on screen to minimise
      // The process id is copied and the mutex released, so that the wait of up to 5 seconds (50
      // tries, 100 ms apart) does not hold up hide() or destroy().
      pid = pid_;
    }
    // The browser's window appears a moment after its process.
    for (int i = 0; i < 50; ++i) {
      if (HWND hwnd = top_window_of(pid)) {
        ShowWindow(hwnd, SW_MINIMIZE);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    error = "finestra del browser non trovata";
    return false;
  }

  void destroy() override {
    std::lock_guard lock(mutex_);
    destroyed_ = true;
    close_locked();
    cv_.notify_all();
  }

  void run(const std::function<bool()>& stop_requested) override {
    while (true) {
      HANDLE process = nullptr;
      {
        std::unique_lock lock(mutex_);
        if (destroyed_) return;
        if (stop_requested && stop_requested()) return;
        // No browser of ours (hidden): wait for "Mostra". A browser that
        // has ended is seen below, however quickly it ended.
        if (!process_) {
          cv_.wait_for(lock, std::chrono::milliseconds(200));
          continue;
        }
        process = process_;
      }
      // The 200 ms limit bounds how late destroyed_ and stop_requested are noticed while the
      // browser runs.
      if (WaitForSingleObject(process, 200) != WAIT_OBJECT_0) continue;
      bool closed_by_user = false;
      {
        std::lock_guard lock(mutex_);
        // A different or null handle means that hide(), show() or destroy() changed the browser
        // during the wait; that is not a closing by the user.
        if (process_ == process) {
          release_locked();
          closed_by_user = true;
        }
      }
      // The user closed the browser window: the closing event. A handler
      // that keeps the program (a tray is there) leaves the window hidden.
      if (closed_by_user) {
        // Called without the mutex, because the handler may call hide(), which locks it again;
        // std::mutex is not recursive.
        const bool keep = closing_ && closing_();
        if (!keep) return;
      }
    }
  }

 private:
  bool running_locked() const { return process_ != nullptr && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }

  bool launch_locked(std::string& error) {
    if (running_locked()) return true;
    release_locked();
    std::error_code ec;
    const fs::path profile = profile_folder();
    fs::create_directories(profile, ec);
    const std::vector<std::string> argv = {
        browser_,
        "--app=" + spec_.url,
        "--user-data-dir=" + platform::win32::path_to_utf8(profile),
        "--window-size=" + std::to_string(spec_.width) + "," + std::to_string(spec_.height),
        "--no-first-run",
        "--no-default-browser-check"};
    // CreateProcessW may write into the command line, so it needs a buffer of its own that can be
    // changed.
    std::wstring command_line = platform::win32::to_wide(platform::win32::join_command_line(argv));
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                        &pi)) {
      error = "avvio di " + browser_ + " non riuscito: " + platform::win32::last_error_text();
      return false;
    }
    CloseHandle(pi.hThread);
    process_ = pi.hProcess;
    pid_ = pi.dwProcessId;
    return true;
  }

  // Asks the browser's window to close (its profile is saved), then ends
  // the process if it is still there after 3 seconds.
  void close_locked() {
    if (!process_) return;
    if (running_locked()) {
      // WM_CLOSE is posted, not sent, so a browser that hangs cannot block here beyond the 3
      // seconds.
      if (HWND hwnd = top_window_of(pid_)) PostMessageW(hwnd, WM_CLOSE, 0, 0);
      if (WaitForSingleObject(process_, 3000) != WAIT_OBJECT_0) TerminateProcess(process_, 0);
    }
    release_locked();
  }

  void release_locked() {
    if (process_) CloseHandle(process_);
    process_ = nullptr;
    pid_ = 0;
  }

  WindowSpec spec_;
  std::string browser_;
  std::mutex mutex_;
  std::condition_variable cv_;
  HANDLE process_ = nullptr;
  DWORD pid_ = 0;
  bool destroyed_ = false;
  std::function<bool()> closing_;
};

}  // namespace

std::unique_ptr<desktop::WebviewWindow> create_app_mode_window(const WindowSpec& spec) {
  auto browser = _find_chrome_edge();
  if (!browser) throw std::runtime_error("nessun Edge o Chrome per la finestra dell'applicazione");
  return std::make_unique<AppModeWindow>(spec, *browser);
}

}  // namespace tessaro::shell::win32
