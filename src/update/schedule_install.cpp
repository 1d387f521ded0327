#include "update/schedule_install.hpp"

#include "platform/detached_process.hpp"
#include "platform/paths.hpp"
#include "platform/run_temp_dir.hpp"
#include "platform/utf8_path.hpp"
#include "update/handover_scripts.hpp"

namespace tessaro::update {

bool schedule_install(const std::filesystem::path& installer, const std::vector<std::string>& silent_args,
                      const std::optional<std::filesystem::path>& restart_path, std::optional<int> old_pid,
                      std::string& error) {
  const std::string installer_text = platform::utf8_of(installer);
  std::optional<std::string> restart_text;
  if (restart_path) restart_text = platform::utf8_of(*restart_path);

  if (platform::running_on_windows()) {
    const std::filesystem::path folder = platform::temp_dir();
    auto bat = _make_windows_bat(folder, installer_text, silent_args, restart_text, old_pid, error);
    if (!bat) return false;
    auto vbs = _make_windows_vbs(folder, *bat, error);
    if (!vbs) return false;
    return platform::start_detached({"wscript.exe", platform::utf8_of(*vbs)}, error);
  }
  std::filesystem::path folder;
  try {
    folder = platform::run_temp_dir();
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
  auto script = _make_linux_sh(folder, installer_text, restart_text, old_pid, error);
  if (!script) return false;
  // Read by bash (the folder may be mounted noexec), in a session of its own.
  return platform::start_detached({"bash", platform::utf8_of(*script)}, error);
}

}  // namespace tessaro::update
