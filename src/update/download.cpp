#include "update/download.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/detached_process.hpp"
#include "platform/https_client.hpp"
#include "platform/run_temp_dir.hpp"
#include "platform/utf8_path.hpp"
#include "update/sha256.hpp"
#include "update/update_transport.hpp"
#include "update/worker_thread.hpp"

namespace tessaro::update {

namespace fs = std::filesystem;

namespace {

std::optional<std::uint64_t> number_of(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::optional<std::uint64_t> content_length(const platform::HttpHeaders& headers) {
  auto value = platform::find_header(headers, "Content-Length");
  return value ? number_of(*value) : std::nullopt;
}

// "bytes FIRST-LAST/TOTAL" of a 206 answer.
struct ContentRange {
  std::uint64_t first = 0, last = 0, total = 0;
};
std::optional<ContentRange> content_range(const platform::HttpHeaders& headers) {
  auto value = platform::find_header(headers, "Content-Range");
  if (!value || value->rfind("bytes ", 0) != 0) return std::nullopt;
  const std::string_view v = std::string_view(*value).substr(6);
  const auto dash = v.find('-'), slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  auto first = number_of(v.substr(0, dash)), last = number_of(v.substr(dash + 1, slash - dash - 1)),
       total = number_of(v.substr(slash + 1));
  if (!first || !last || !total) return std::nullopt;
  return ContentRange{*first, *last, *total};
}

// What an If-Range may name: a strong ETag, else Last-Modified, else nothing
// (a weak ETag never matches a range).
std::string validator_of(const platform::HttpHeaders& headers) {
  if (auto etag = platform::find_header(headers, "ETag"); etag && !etag->empty() && etag->rfind("W/", 0) != 0) {
    return *etag;
  }
  return platform::find_header(headers, "Last-Modified").value_or("");
}

}  // namespace

fs::path resume_record_path(const fs::path& dest) {
  fs::path record = dest;
  record += ".json";
  return record;
}

std::optional<ResumeRecord> read_resume_record(const fs::path& dest) {
  std::ifstream in(resume_record_path(dest), std::ios::binary);
  if (!in) return std::nullopt;
  try {
    const auto j = nlohmann::json::parse(in);
    ResumeRecord r{j.at("url").get<std::string>(), j.at("version").get<std::string>(),
                   j.at("validator").get<std::string>(), j.at("total").get<std::uint64_t>()};
    return r;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool write_resume_record(const fs::path& dest, const ResumeRecord& record) {
  const fs::path path = resume_record_path(dest);
  std::error_code ec;
  fs::remove(path, ec);
  std::FILE* out = platform::open_private_file(path, false, ec);
  if (!out) return false;
  const std::string text =
      nlohmann::json{{"url", record.url}, {"version", record.version}, {"validator", record.validator},
                     {"total", record.total}}
          .dump();
  const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  return std::fclose(out) == 0 && written;
}

namespace {

// One download's state, carried across its attempts.
struct Progress {
  UpdateState state;
  const DownloadOptions& options;
  std::string url;
  std::string version;
  fs::path dest;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  std::string validator;  // of the bytes already in dest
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

  // Nothing of what is there can be trusted: the next attempt starts at 0.
  void discard() {
    std::error_code ec;
    fs::remove(dest, ec);
    fs::remove(resume_record_path(dest), ec);
    downloaded = 0;
    total.reset();
    validator.clear();
  }

  bool file_matches_digest() const {
    const auto actual = sha256_of_file(dest);
    return actual && options.sha256 && *actual == *options.sha256;
  }
};

enum class Found { nothing, resumable, complete };

// What an earlier start left at `dest`: resumable only with a record of this
// address and version that names a total and a validator, and no more
// bytes than that total; a file that already has the expected digest is
// complete. Everything else is deleted.
Found take_stock(Progress& p) {
  std::error_code ec;
  const auto status = fs::symlink_status(p.dest, ec);
  const auto record = read_resume_record(p.dest);
  if (!fs::exists(status)) {
    p.discard();
    return Found::nothing;
  }
  if (fs::is_regular_file(status)) {
    const std::uint64_t size = fs::file_size(p.dest, ec);
    const bool ours = record && record->url == p.url && record->version == p.version && !ec;
    if ((!ours || size == record->total) && p.file_matches_digest()) {
      p.downloaded = size;
      return Found::complete;
    }
    if (ours && record->total > 0 && size < record->total && !record->validator.empty()) {
      p.downloaded = size;
      p.total = record->total;
      p.validator = record->validator;
      return Found::resumable;
    }
  }
  p.discard();
  return Found::nothing;
}

// One request; "" on success, else the failure's text. A failure that
// makes the bytes already there doubtful also discards them.
std::string attempt(const std::string& user_agent, Progress& p) {
  auto request = update_request(p.url, p.options.timeout);
  request.headers = {{"User-Agent", user_agent}};
  if (p.downloaded > 0) {
    request.range_from = p.downloaded;
    // The server sends the rest only while the file is the one we have a
    // part of; otherwise the whole file again (200).
    request.headers.emplace_back("If-Range", p.validator);
  }

  std::FILE* out = nullptr;
  std::string block;
  block.reserve(p.options.chunk);
  std::string failure;
  bool doubtful = false;  // what is on disk no longer counts
  auto flush_block = [&] {
    if (block.empty() || !out) return;
    if (std::fwrite(block.data(), 1, block.size(), out) != block.size()) {
      failure = "scrittura non riuscita: " + platform::utf8_of(p.dest);
    }
    p.downloaded += block.size();
    block.clear();
    p.after_block();
  };

  platform::HttpsStreamHandlers handlers;
  handlers.on_head = [&](int status, const platform::HttpHeaders& headers) {
    std::error_code ec;
    if (status == 206 && p.downloaded > 0) {
      const auto range = content_range(headers);
      if (!range || range->first != p.downloaded || !p.total || range->total != *p.total ||
          range->last + 1 != range->total) {
        failure = fmt::format("risposta parziale non corrispondente ({}), si riparte da capo",
                              platform::find_header(headers, "Content-Range").value_or("senza Content-Range"));
        doubtful = true;
        return false;
      }
      out = platform::open_private_file(p.dest, true, ec);
    } else if (status == 200) {
      // The whole file: a first request, a changed file or an ignored range.
      p.discard();
      p.total = content_length(headers);
      p.validator = validator_of(headers);
      if (p.total && !p.validator.empty()) {
        write_resume_record(p.dest, {p.url, p.version, p.validator, *p.total});
      }
      out = platform::open_private_file(p.dest, false, ec);
    } else {
      failure = fmt::format("HTTP {}", status);
      // 416: the part we hold does not fit the file there now.
      doubtful = status == 416 || status == 206;
      return false;
    }
    if (!out) {
      failure = fmt::format("impossibile scrivere {} ({})", platform::utf8_of(p.dest), ec.message());
      return false;
    }
    return true;
  };
  handlers.on_chunk = [&](std::string_view data) {
    if (p.total && p.downloaded + block.size() + data.size() > *p.total) {
      failure = fmt::format("il server manda piu dei {} byte attesi, si riparte da capo", *p.total);
      doubtful = true;
      return false;
    }
    // Blocks of exactly `chunk` bytes, whatever sizes TLS delivers: the
    // percent rules count blocks.
    while (!data.empty()) {
      const size_t take = std::min(data.size(), p.options.chunk - block.size());
      block.append(data.substr(0, take));
      data.remove_prefix(take);
      if (block.size() == p.options.chunk) flush_block();
    }
    return failure.empty();
  };
  auto response = platform::https_stream(request, handlers);
  // What arrived before a failure is kept for the next attempt's range.
  if (!doubtful) flush_block();
  if (out && std::fclose(out) != 0 && failure.empty()) failure = "scrittura non riuscita: " + platform::utf8_of(p.dest);
  if (doubtful) p.discard();
  if (!failure.empty()) return failure;
  if (!response.error.empty()) return response.error;
  if (response.status == 0) return "nessuna risposta";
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
  const std::string version = state.snapshot().version.value_or("0.0.0");
  const std::string user_agent = "Tessaro-Updater/" + version;
  Progress p{state, options, url, version, dest};

  if (!is_https_address(url)) {
    state.finish(false, "indirizzo di download non https rifiutato: " + url);
    return false;
  }
  if (!options.sha256) {
    state.finish(false, NO_DIGEST_MESSAGE);
    return false;
  }
  auto succeed = [&] {
    state.finish(true, std::nullopt);
    if (options.on_percent) options.on_percent(100);
    return true;
  };
  // A file this program already downloaded and verified is used again.
  if (take_stock(p) == Found::complete) return succeed();

  for (int n = 1; n <= DOWNLOAD_ATTEMPTS; ++n) {
    const std::string failure = attempt(user_agent, p);
    if (failure.empty()) {
      if (!p.file_matches_digest()) {
        const auto actual = sha256_of_file(dest);
        p.discard();
        state.finish(false, fmt::format("file scaricato non valido: sha256 {} invece di {}, file eliminato",
                                        actual.value_or("illeggibile"), *options.sha256));
        return false;
      }
      // Complete and verified: the record lets a second start reuse it.
      if (!read_resume_record(dest)) write_resume_record(dest, {url, version, p.validator, p.downloaded});
      return succeed();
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
  // A partial file that can be trusted stays: the next start resumes it.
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

fs::path installer_destination(const std::string& version) {
  // One name per version for the whole run, so a second start finds its
  // own partial or complete file; nobody else can guess it.
  static const std::string run_part = platform::random_name_part();
  const char* suffix = platform::running_on_windows() ? ".exe" : ".sh";
  return platform::run_temp_dir() / platform::path_from_utf8("Tessaro_" + version + "_setup-" + run_part + suffix);
}

}  // namespace tessaro::update
