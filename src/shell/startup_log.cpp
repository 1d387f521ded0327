#include "shell/startup_log.hpp"

#include "core/json_text.hpp"
#include "platform/paths.hpp"

#include <ctime>
#include <fstream>
#include <mutex>
#include <system_error>

namespace tessaro::shell {

namespace {
std::mutex g_log_mutex;
}

std::filesystem::path startup_log_path() {
  std::error_code ec;
  const auto dir = platform::home_dir() / ".tessaro";
  std::filesystem::create_directories(dir, ec);
  if (!ec || std::filesystem::is_directory(dir, ec)) return dir / "tessaro.log";
  // Without a configuration folder the log lies with the program's resources
  // (installed copy) or in the current folder (developer build).
  if (platform::is_packaged()) return platform::resource_dir() / "tessaro.log";
  return std::filesystem::current_path(ec) / "tessaro.log";
}

void _log(const std::string& message) {
  try {
    const std::string entry =
        core::local_time_format(std::time(nullptr), "%Y-%m-%d %H:%M:%S") + " - " + message + "\n";

    std::lock_guard lock(g_log_mutex);
    const auto path = startup_log_path();
    // Opened by its path object, so Windows gets the wide name of a profile
    // folder with letters outside the ANSI code page.
    std::ofstream file(path, std::ios::out | std::ios::app | std::ios::binary);
    file.write(entry.data(), static_cast<std::streamsize>(entry.size()));
  } catch (...) {
    // The start-up log must never take the program down.
  }
}

}  // namespace tessaro::shell
