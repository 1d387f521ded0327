/*
 * Fetches a file over HTTPS in up to five attempts that share one Progress, so each retry asks
 * only for the bytes still lacking. An attempt streams the body into fixed-size blocks, appends
 * them to the destination and returns an error text, empty on success. The blocking function picks
 * up a partial file, runs the attempts, checks the optional SHA-256 and reports through
 * UpdateState; the coroutine runs that function on a worker thread.
 */
#include "update/download.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "platform/detached_process.hpp"
#include "platform/https_client.hpp"
#include "platform/paths.hpp"
#include "platform/utf8_path.hpp"
#include "update/sha256.hpp"
#include "update/update_transport.hpp"
#include "update/worker_thread.hpp"

namespace tessaro::update {

namespace fs = std::filesystem;

namespace {

// The whole value must be a number that fits 64 bits. "1024" gives 1024, while "1024 bytes" or an
// overflow gives nullopt and the size is treated as unknown.
std::optional<std::uint64_t> content_length(const platform::HttpHeaders& headers) {
  auto value = platform::find_header(headers, "Content-Length");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return n;
}

// One attempt's state, carried across the attempts of one download.
struct Progress {
  UpdateState state;
  const DownloadOptions& options;
  // Counts bytes from earlier attempts and from a partial file found at the start; it is also the
  // offset of the next range request.
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  int percent = 0;

  void set_percent(int value) {
    percent = value;
    state.set_percent(value);
    if (options.on_percent) options.on_percent(value);
  }

  // After each block: the share of a known total, else two more up to 99.
  void after_block() {
    // With 196608 of 1000000 bytes the percent is 19. Without a total, blocks give 2, 4, 6 and so
    // on, and the value stops at 99 because only a finished download may show 100.
    if (total && *total > 0) {
      set_percent(static_cast<int>(std::min<std::uint64_t>(100, downloaded * 100 / *total)));
    } else {
      set_percent(std::min(percent + 2, 99));
    }
  }
};

// One request; "" on success, else the failure's text.
std::string attempt(const std::string& url, const fs::path& dest, const std::string& user_agent, Progress& p) {
  auto request = update_request(url, p.options.timeout);
  request.headers = {{"User-Agent", user_agent}};
  if (p.downloaded > 0) request.range_from = p.downloaded;

  std::ofstream out;
  std::string block;
  block.reserve(p.options.chunk);
  std::string open_error;
  // An empty block returns early, so the final flush after an exact multiple of `chunk` does not
  // advance the percent again.
  auto flush_block = [&] {
    if (block.empty()) return;
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
    p.downloaded += block.size();
    block.clear();
    p.after_block();
  };

  platform::HttpsStreamHandlers handlers;
  handlers.on_head = [&](int status, const platform::HttpHeaders& headers) {
    // Refused before the file is opened, so an error answer cannot truncate the partial download.
    if (status != 200 && status != 206) {
      open_error = fmt::format("HTTP {}", status);
      return false;
    }
    // A server that ignores the range sends the whole file again.
    if (p.downloaded > 0 && status == 200) p.downloaded = 0;
    // A 206 answer's length covers only the remainder: 300 bytes on disk plus a Content-Length of
    // 700 make 1000. This relies on the reset above for a 200 answer. Later attempts keep the
    // first total found.
    if (!p.total) {
      if (auto length = content_length(headers)) p.total = *length + p.downloaded;
    }
    out.open(dest, std::ios::binary | (p.downloaded > 0 ? std::ios::app : std::ios::trunc));
    if (!out) {
      open_error = "impossibile scrivere " + platform::utf8_of(dest);
      return false;
    }
    return true;
  };
  handlers.on_chunk = [&](std::string_view data) {
    // Blocks of exactly `chunk` bytes, whatever sizes TLS delivers: the
    // percent rules count blocks.
    while (!data.empty()) {
      // With a chunk of 65536 and 60000 bytes waiting, a delivery of 16384 gives 5536 to this
      // block, which is flushed, and 10848 to the next.
      const size_t take = std::min(data.size(), p.options.chunk - block.size());
      block.append(data.substr(0, take));
      data.remove_prefix(take);
      if (block.size() == p.options.chunk) flush_block();
    }
    if (!out) {
      open_error = "scrittura non riuscita: " + platform::utf8_of(dest);
      return false;
    }
    return true;
  };
  auto response = platform::https_stream(request, handlers);
  // What arrived before a failure is kept for the next attempt's range.
  flush_block();
  out.close();
  if (!open_error.empty()) return open_error;
  if (!response.error.empty()) return response.error;
  if (response.status == 0) return "nessuna risposta";
  // A connection that closes early without an error is caught here, but only when the total is
  // known.
  if (p.total && p.downloaded < *p.total) {
    return fmt::format("download incompleto: {}/{} byte", p.downloaded, *p.total);
  }
  return {};
}

}  // namespace

// The shift gives 2, 4, 8 and 16, and the outer limit turns 16 into 10. The inner limit keeps a
// large count from overflowing the shift; `failures` must not be negative.
std::chrono::seconds retry_pause(int failures) {
  return std::chrono::seconds(std::min(1 << std::min(failures, 4), 10));
}

bool download_file_blocking(const std::string& url, const fs::path& dest, UpdateState state,
                            const DownloadOptions& options) {
  state.begin_download();
  if (options.on_percent) options.on_percent(0);
  const std::string user_agent = "Tessaro-Updater/" + state.snapshot().version.value_or("0.0.0");
  Progress progress{state, options, 0, std::nullopt, 0};
  std::error_code ec;
  if (fs::is_regular_file(dest, ec)) progress.downloaded = fs::file_size(dest, ec);
  // file_size returns the largest possible value on failure, which must not become a range offset.
  if (ec) progress.downloaded = 0;

  if (!is_https_address(url)) {
    state.finish(false, "indirizzo di download non https rifiutato: " + url);
    return false;
  }
  for (int n = 1; n <= DOWNLOAD_ATTEMPTS; ++n) {
    const std::string failure = attempt(url, dest, user_agent, progress);
    if (failure.empty()) {
      // The hash covers the whole file, including bytes resumed from an earlier run. A mismatch is
      // not retried, and deleting the file keeps the next start from resuming bad content.
      if (options.sha256) {
        const auto actual = sha256_of_file(dest);
        if (!actual || *actual != *options.sha256) {
          fs::remove(dest, ec);
          state.finish(false, fmt::format("file scaricato non valido: sha256 {} invece di {}, file eliminato",
                                          actual.value_or("illeggibile"), *options.sha256));
          return false;
        }
      }
      state.finish(true, std::nullopt);
      if (options.on_percent) options.on_percent(100);
      return true;
    }
    state.set_error(failure);
    if (n == DOWNLOAD_ATTEMPTS) break;
    const auto pause = retry_pause(n);
    if (options.pause) {
      options.pause(pause);
    } else {
      std::this_thread::sleep_for(pause);
    }
  }
  // The partial file stays: the next start resumes it.
  state.finish(false, std::nullopt);
  return false;
}

core::awaitable<bool> download_file(std::string url, fs::path dest, UpdateState state, DownloadOptions options) {
  // The lambda owns the address, path and options, so the worker does not depend on the caller's
  // objects.
  auto work = [url = std::move(url), dest = std::move(dest), state, options = std::move(options)] {
    return download_file_blocking(url, dest, state, options);
  };
  const bool ok = co_await on_worker_thread(std::move(work));
  co_return ok;
}

// The name depends only on version and platform, so a later start for the same version finds the
// partial file.
fs::path installer_destination(const std::string& version) {
  const char* suffix = platform::running_on_windows() ? ".exe" : ".sh";
  return platform::temp_dir() / platform::path_from_utf8("Tessaro_" + version + "_setup" + suffix);
}

}  // namespace tessaro::update
