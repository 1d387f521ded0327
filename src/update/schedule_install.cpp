/*
 * Turns a downloaded installer into a detached hand-over: paths become UTF-8 text, the script is
 * written to the temporary folder, and a separate process is started on it.
 */
#include "update/schedule_install.hpp"

#include "platform/detached_process.hpp"
#include "platform/paths.hpp"
#include "platform/utf8_path.hpp"
#include "update/handover_scripts.hpp"

namespace tessaro::update {

bool schedule_install(const std::filesystem::path& installer, const std::vector<std::string>& silent_args,
                      const std::optional<std::filesystem::path>& restart_path, std::optional<int> old_pid,
                      std::string& error) {
  const std::filesystem::path folder = platform::temp_dir();
  const std::string installer_text = platform::utf8_of(installer);
  std::optional<std::string> restart_text;
  if (restart_path) restart_text = platform::utf8_of(*restart_path);

  if (platform::running_on_windows()) {
    // The order matters: the .vbs is given the path of the .bat, so the .bat must exist first.
    // Each failed step returns at once with the error its helper received.
    auto bat = _make_windows_bat(folder, installer_text, silent_args, restart_text, old_pid, error);
    if (!bat) return false;
    auto vbs = _make_windows_vbs(folder, *bat, error);
    if (!vbs) return false;
    return platform::start_detached({"wscript.exe", platform::utf8_of(*vbs)}, error);
  }
  // silent_args and old_pid play no part on this branch.
  auto script = _make_linux_sh(folder, installer_text, restart_text, error);
  if (!script) return false;
  return platform::start_detached({"nohup", platform::utf8_of(*script)}, error);
}

}  // namespace tessaro::update
