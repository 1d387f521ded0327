// `download_file`: the installer download to this run's private folder,
// retried five times with pauses of 2, 4, 8 and 10 seconds, and reported in
// the shared `update_state`. Only what this program itself downloaded is
// resumed: a small record beside the partial file names the address, the
// version, the server's validator (ETag or Last-Modified) and the total;
// the rest is asked with If-Range and taken only with the matching
// Content-Range. Any doubt deletes the file and starts again from byte 0.
// The file counts as ready only with the manifest's SHA-256.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/asio.hpp"
#include "update/update_state.hpp"

namespace tessaro::update {

inline constexpr int DOWNLOAD_ATTEMPTS = 5;
inline constexpr const char* NO_DIGEST_MESSAGE =
    "Aggiornamento rifiutato: il manifest non indica lo sha256 del file da scaricare.";

struct DownloadOptions {
  std::size_t chunk = 65536;
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  // Lower-case hex SHA-256 the complete file must have; on a mismatch the
  // file is deleted and the download ends in "error". Without one nothing
  // is downloaded.
  std::optional<std::string> sha256;
  // The pause before a further attempt; a real sleep unless a test says.
  std::function<void(std::chrono::seconds)> pause;
  // Sees each new percent value as it is written (tests watch the rules).
  std::function<void(int)> on_percent;
};

// The record beside a partial or complete download ("{dest}.json").
struct ResumeRecord {
  std::string url;
  std::string version;
  std::string validator;  // a strong ETag or a Last-Modified date
  std::uint64_t total = 0;
};
std::filesystem::path resume_record_path(const std::filesystem::path& dest);
std::optional<ResumeRecord> read_resume_record(const std::filesystem::path& dest);
bool write_resume_record(const std::filesystem::path& dest, const ResumeRecord& record);

// The pause before attempt n + 1 after n failures: 2, 4, 8, then 10 s.
std::chrono::seconds retry_pause(int failures);

// The whole download on the calling thread (a worker, never the loop).
bool download_file_blocking(const std::string& url, const std::filesystem::path& dest, UpdateState state,
                            const DownloadOptions& options = {});

// The same on a worker thread.
core::awaitable<bool> download_file(std::string url, std::filesystem::path dest, UpdateState state,
                                    DownloadOptions options = {});

// "Tessaro_{version}_setup-{random}.exe" on Windows, ".sh" elsewhere, in
// this run's private folder; the same name for one version through the run.
// The version must be is_safe_version. Throws when the folder cannot be made.
std::filesystem::path installer_destination(const std::string& version);

}  // namespace tessaro::update
