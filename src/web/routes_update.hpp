// The self-update routes with their outside effects replaceable, for tests
// that drive the whole flow without a network, a hand-over or an exit.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/asio.hpp"
#include "update/download.hpp"
#include "update/manifest_signature.hpp"
#include "update/update_state.hpp"

namespace tessaro::web {

class App;

struct UpdateRouteHooks {
  // The manifest fetch (default: update::fetch_remote_info).
  std::function<core::awaitable<std::optional<nlohmann::json>>(std::string url)> fetch;
  // The download (default: update::download_file).
  std::function<core::awaitable<bool>(std::string url, std::filesystem::path dest, update::UpdateState state,
                                      update::DownloadOptions options)>
      download;
  // The hand-over (default: update::schedule_install).
  std::function<bool(const std::filesystem::path& installer, const std::vector<std::string>& silent_args,
                     const std::optional<std::filesystem::path>& restart_path, std::optional<int> old_pid,
                     std::string& error)>
      schedule;
  // Ends the program after the apply answer (default: the orderly shutdown
  // that Ctrl+C takes, or an immediate exit 0 where none is installed).
  std::function<void()> quit;
  std::chrono::milliseconds exit_delay{1000};
  // The platform and kind of installation (default: this one).
  std::optional<bool> windows;
  std::optional<bool> installed;
  // The key manifests must be signed with (default: the compiled one);
  // an inner nullopt checks by digest only.
  std::optional<std::optional<update::PublicKey>> public_key;
};

// register_update_routes with the given hooks; unset hooks take the default.
void register_update_routes(App& app, UpdateRouteHooks hooks);

}  // namespace tessaro::web
