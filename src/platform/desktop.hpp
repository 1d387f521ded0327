// Desktop services of the application shell: the single-instance guard, the
// message box, the browser, the run-at-login entry and the child clean-up.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessaro::platform {

enum class InstanceGuard { acquired, already_running, failed };

// Takes the process-wide single-instance guard: the named mutex
// "Global\Tessaro_Mutex" on Windows, an advisory lock on a file in
// config_dir elsewhere. The guard is held until the process ends.
// On failure `error` says why.
InstanceGuard acquire_single_instance(const std::filesystem::path& config_dir, std::string& error);

// Shows a modal message box titled "Tessaro" (information icon, topmost).
// Returns false when no message box can be shown on this system.
bool show_message_box(const std::string& text);

// Opens the URL in the user's default browser; false when nothing could be
// started.
bool open_default_browser(const std::string& url);

// The rectangle covering every monitor (GetSystemMetrics 76-79 on
// Windows); nullopt with an empty error on systems without app-mode windows.
struct ScreenBounds {
  int x = 0, y = 0, width = 0, height = 0;
};
std::optional<ScreenBounds> virtual_screen_bounds(std::string& error);

// Starts a program detached from this one (no console window, output
// discarded, not waited for). False with `error` set when it cannot start.
bool spawn_detached(const std::vector<std::string>& argv, std::string& error);

// Whether a graphical display is available (DISPLAY / WAYLAND_DISPLAY on
// POSIX; always true on Windows).
bool has_display();

// Registers (true) or removes (false) the program's start at user login:
// the per-user Run value "Tessaro" on Windows. `changed` when the value was
// written or deleted, `unchanged` when removing a value that did not exist,
// `unsupported` on systems without such an entry, `failed` with `error` set.
enum class RunAtBootResult { changed, unchanged, unsupported, failed };
RunAtBootResult set_run_at_boot(bool enabled, std::string& error);

// Ends every process that this process started and that still runs:
// descendants are asked to end, given up to 2 seconds, then killed.
// Errors are appended to `errors`, one line each.
void cleanup_children(std::string& errors);

// Ends the process at once with the status, running no exit handlers.
[[noreturn]] void exit_now(int status);

}  // namespace tessaro::platform
