// `download_file`: the installer download to the temporary folder, resumed
// from a partial file with a Range request, retried five times with pauses
// of 2, 4, 8 and 10 seconds, and reported in the shared `update_state`.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/asio.hpp"
#include "update/update_state.hpp"

namespace tessaro::update {

inline constexpr int DOWNLOAD_ATTEMPTS = 5;

struct DownloadOptions {
  std::size_t chunk = 65536;
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  // Lower-case hex SHA-256 the complete file must have; on a mismatch the
  // file is deleted and the download ends in "error".
  std::optional<std::string> sha256;
  // The pause before a further attempt; a real sleep unless a test says.
  std::function<void(std::chrono::seconds)> pause;
  // Sees each new percent value as it is written (tests watch the rules).
  std::function<void(int)> on_percent;
};

// The pause before attempt n + 1 after n failures: 2, 4, 8, then 10 s.
std::chrono::seconds retry_pause(int failures);

// The whole download on the calling thread (a worker, never the loop).
bool download_file_blocking(const std::string& url, const std::filesystem::path& dest, UpdateState state,
                            const DownloadOptions& options = {});

// The same on a worker thread.
core::awaitable<bool> download_file(std::string url, std::filesystem::path dest, UpdateState state,
                                    DownloadOptions options = {});

// "Tessaro_{version}_setup.exe" on Windows, ".sh" elsewhere, in the
// system's temporary folder. The version must be is_safe_version.
std::filesystem::path installer_destination(const std::string& version);

}  // namespace tessaro::update
