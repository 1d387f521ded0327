// Streamed extraction of one uploaded file; see multipart_file.hpp.
#include "web/multipart_file.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <system_error>

#include "platform/run_temp_dir.hpp"
#include "web/form_data.hpp"

namespace tessaro::web {
namespace {

// Part headers larger than this are not a browser's form.
constexpr std::size_t HEADERS_LIMIT = 16 * 1024;

// Bytes of the body read past before their disk blocks are given back.
constexpr std::uint64_t RELEASE_STEP = 2u * MULTIPART_CHUNK_BYTES;

// A window onto the stored body that reads on as far as a search needs. The
// body is read once, front to back: what lies behind the window gives its
// disk blocks back as the reading goes on, so the body and the file taken
// out of it together cost about one copy of disk.
class BodyReader {
 public:
  explicit BodyReader(const std::filesystem::path& path) : path_(path), in_(path, std::ios::binary) {}
  bool is_open() const { return in_.is_open(); }

  // The unread part of the buffer. A view is invalid after more() runs, because that moves and
  // resizes the buffer, so take a new one after each call that may read.
  std::string_view view() const { return std::string_view(buf_).substr(pos_); }
  // The caller must have seen at least n bytes in view() first; a position past the end of the
  // buffer makes the next view() throw.
  void consume(std::size_t n) { pos_ += n; }

  // At least `n` bytes ahead, unless the body ends first.
  bool have(std::size_t n) {
    while (view().size() < n)
      if (!more()) return false;
    return true;
  }

  // Where `needle` begins, counted from the current position, looking no
  // further than `limit` bytes ahead.
  std::optional<std::size_t> find(std::string_view needle, std::size_t limit) {
    std::size_t from = 0;
    for (;;) {
      const std::string_view v = view();
      if (auto i = v.find(needle, from); i != std::string_view::npos) return i;
      // No match so far and more than limit bytes already ahead: give up here instead of loading
      // the rest of the body into memory.
      if (v.size() > limit) return std::nullopt;
      // The next search starts where a needle could have been cut off by the end of the data. With
      // 1000 bytes searched and a needle of 4, it resumes at 997, since a match at 996 would
      // already have been found. The offset counts from the current position, so it stays right
      // when more() drops consumed bytes.
      from = v.size() >= needle.size() ? v.size() - needle.size() + 1 : 0;
      if (!more()) return std::nullopt;
    }
  }

  // Hands every byte before `needle` to `sink` and consumes the needle;
  // false when the body ends first or `sink` refuses.
  template <class Sink>
  bool copy_until(std::string_view needle, Sink&& sink) {
    for (;;) {
      const std::string_view v = view();
      if (auto i = v.find(needle); i != std::string_view::npos) {
        // The sink is called even when there is nothing before the needle, so it must accept an
        // empty view.
        if (!sink(v.substr(0, i))) return false;
        consume(i + needle.size());
        return true;
      }
      // The needle may straddle the end of what is read so far.
      const std::size_t keep = std::min(v.size(), needle.size() - 1);
      // All but the last needle.size() - 1 bytes can be handed on, as no needle can start in them.
      // For a 5-byte needle, a first chunk of 1048576 bytes passes on 1048572 and holds back 4.
      // Consuming them at once keeps the buffer near one chunk in size.
      if (!sink(v.substr(0, v.size() - keep))) return false;
      consume(v.size() - keep);
      if (!more()) return false;
    }
  }

 private:
  bool more() {
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    // Everything before the window has been handed on or skipped.
    const std::uint64_t behind = read_ - buf_.size();
    if (behind >= released_ + RELEASE_STEP && platform::release_file_head(path_, behind - behind % RELEASE_STEP)) {
      released_ = behind - behind % RELEASE_STEP;
    }
    const std::size_t old = buf_.size();
    buf_.resize(old + MULTIPART_CHUNK_BYTES);
    in_.read(buf_.data() + old, static_cast<std::streamsize>(MULTIPART_CHUNK_BYTES));
    buf_.resize(old + static_cast<std::size_t>(in_.gcount()));
    read_ += static_cast<std::uint64_t>(in_.gcount());
    return buf_.size() > old;
  }

  std::filesystem::path path_;
  std::ifstream in_;
  std::uint64_t read_ = 0;      // bytes read from the file so far
  std::uint64_t released_ = 0;  // bytes at its front whose blocks went back
  std::string buf_;
  std::size_t pos_ = 0;
};

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The optional filename tells a file part from a plain form field. An empty but present filename
// still counts as a file.
struct PartHeaders {
  std::optional<std::string> name;
  std::optional<std::string> filename;
};

// Reads the header lines of one part, without the blank line that ends them. Lines other than
// Content-Disposition are skipped, but a line without a colon, a disposition other than form-data
// or a missing name rejects the whole part.
std::optional<PartHeaders> parse_part_headers(std::string_view headers) {
  PartHeaders part;
  while (!headers.empty()) {
    auto eol = headers.find("\r\n");
    std::string_view line = headers.substr(0, eol);
    headers = eol == std::string_view::npos ? std::string_view{} : headers.substr(eol + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    if (lower(trim(line.substr(0, colon))) != "content-disposition") continue;
    auto params = parse_header_params(trim(line.substr(colon + 1)));
    if (params[""] != "form-data") return std::nullopt;
    if (auto n = params.find("name"); n != params.end()) part.name = n->second;
    if (auto f = params.find("filename"); f != params.end()) part.filename = f->second;
  }
  if (!part.name) return std::nullopt;
  return part;
}

// Builds a failure: upload stays empty, which is how the caller tells it from a success.
UploadExtraction refused(int status, std::string error) {
  UploadExtraction out;
  out.status = status;
  out.error = std::move(error);
  return out;
}

}  // namespace

UploadExtraction extract_form_file(
    const std::filesystem::path& body, std::string_view content_type, std::string_view field,
    const std::function<std::optional<std::filesystem::path>(const std::string& filename, std::FILE*& out)>& create) {
  auto type = parse_header_params(content_type);
  auto b = type.find("boundary");
  if (type[""] != "multipart/form-data" || b == type.end() || b->second.empty() || b->second.size() > 200)
    return refused(422, "modulo non valido");
  const std::string delimiter = "--" + b->second;
  const std::string next_delimiter = "\r\n" + delimiter;
  const UploadExtraction malformed = refused(422, "modulo non valido");

  BodyReader reader(body);
  if (!reader.is_open()) return refused(500, "impossibile leggere il file ricevuto");
  // The first delimiter may follow a preamble; every later one follows CRLF.
  if (!reader.have(delimiter.size())) return malformed;
  if (reader.view().substr(0, delimiter.size()) == delimiter) {
    reader.consume(delimiter.size());
  } else {
    auto first = reader.find(next_delimiter, HEADERS_LIMIT);
    if (!first) return malformed;
    reader.consume(*first + next_delimiter.size());
  }
  for (;;) {
    if (!reader.have(2)) return malformed;
    if (reader.view().substr(0, 2) == "--") return refused(422, "parametro mancante: " + std::string(field));
    while (reader.have(1) && (reader.view()[0] == ' ' || reader.view()[0] == '\t')) reader.consume(1);
    if (!reader.have(2) || reader.view().substr(0, 2) != "\r\n") return malformed;
    reader.consume(2);
    auto headers_end = reader.find("\r\n\r\n", HEADERS_LIMIT);
    if (!headers_end) return malformed;
    auto part = parse_part_headers(reader.view().substr(0, *headers_end));
    if (!part) return malformed;
    reader.consume(*headers_end + 4);

    if (part->name != field || !part->filename) {
      const bool skipped = reader.copy_until(next_delimiter, [](std::string_view) { return true; });
      if (!skipped) return malformed;
      continue;
    }

    std::FILE* out = nullptr;
    std::optional<std::filesystem::path> path = create(*part->filename, out);
    if (!path || !out) return refused(500, "impossibile salvare il file ricevuto");
    std::uint64_t size = 0;
    bool write_failed = false;
    int write_errno = 0;
    const bool complete = reader.copy_until(next_delimiter, [&](std::string_view bytes) {
      if (bytes.empty()) return true;
      if (std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) {
        write_failed = true;
        write_errno = errno;
        return false;
      }
      size += bytes.size();
      return true;
    });
    const bool closed = std::fclose(out) == 0;
    if (!closed && !write_errno) write_errno = errno;
    if (!complete || write_failed || !closed) {
      std::error_code ec;
      std::filesystem::remove(*path, ec);
      if (!complete && !write_failed) return malformed;
      if (write_errno == ENOSPC) return refused(507, "spazio su disco insufficiente per ricevere il file");
      return refused(500, "impossibile salvare il file ricevuto");
    }
    UploadExtraction done;
    done.upload = StoredUpload{*path, *part->filename, size};
    return done;
  }
}

}  // namespace tessaro::web
