// Static-file resolution and serving; see static_files.hpp.
#include "web/static_files.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/paths.hpp"
#include "web/router.hpp"

namespace tessaro::web {
namespace fs = std::filesystem;
namespace {

// True when `inner` is `outer` or lies beneath it, comparing whole path
// components (so "/srv/static2" is not inside "/srv/static").
bool is_within(const fs::path& outer, const fs::path& inner) {
  // Both iterators advance together, and the result is true once `outer` runs out with every
  // component matched. For "/srv/static", an inner path of "/srv" ends first and gives false.
  auto o = outer.begin(), i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    // "/srv/static/" iterates with an empty last component, which would match no file name.
    if (o->empty() && std::next(o) == outer.end()) return true;  // trailing separator
    if (i == inner.end() || *o != *i) return false;
  }
  return true;
}

// Looks at the raw text because after decoding an escaped slash can no longer be told from a real
// one. The digits are lower-cased so that "%2F" and "%2f" are treated alike.
bool has_encoded_danger(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') continue;
    // In "a%2" the sign is at index 1 and 1 + 2 reaches the size of 3, so it is refused; "a%20"
    // has both digits and goes on.
    if (i + 2 >= raw.size()) return true;  // a cut-off escape is no file name
    std::string code{static_cast<char>(std::tolower(static_cast<unsigned char>(raw[i + 1]))),
                     static_cast<char>(std::tolower(static_cast<unsigned char>(raw[i + 2])))};
    if (code == "2e" || code == "2f" || code == "5c" || code == "00") return true;
  }
  return false;
}

}  // namespace

fs::path find_static_dir() {
  std::error_code ec;
  fs::path packaged = platform::resource_dir() / "static";
  // With the error_code overload a failed lookup counts as no folder and leads to the source tree.
  if (fs::is_directory(packaged, ec)) return packaged;
  return fs::path(TESSARO_SOURCE_DIR) / "static";
}

std::optional<fs::path> resolve_static_path(const fs::path& root, std::string_view raw_path) {
  // The empty case has to go first, since decoded.front() below needs a character.
  if (raw_path.empty() || has_encoded_danger(raw_path)) return std::nullopt;
  std::string decoded = percent_decode(raw_path);
  // Tested on the decoded text, because an escape such as "%3A" becomes a colon only there. On
  // Windows, joining a path that has a drive can discard the base.
  if (decoded.front() == '/' || decoded.find('\\') != std::string::npos || decoded.find('\0') != std::string::npos ||
      decoded.find(':') != std::string::npos)
    return std::nullopt;
  std::string_view rest = decoded;
  for (;;) {
    auto slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    // Both "js//app.js" and "js/" produce an empty segment and are refused.
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::error_code ec;
  // Root and candidate are both canonical, so links are resolved before they are compared. The
  // weak form accepts a missing tail, which leaves absent files to the regular-file test in
  // serve_static_file.
  fs::path base = fs::weakly_canonical(root, ec);
  if (ec) return std::nullopt;
  // Request paths are UTF-8 whatever the system's own code page.
  fs::path candidate = fs::weakly_canonical(base / fs::path(std::u8string(decoded.begin(), decoded.end())), ec);
  if (ec || !is_within(base, candidate)) return std::nullopt;
  return candidate;
}

std::string content_type_for(const fs::path& file) {
  // The array length is part of the type, so a new entry needs the 14 raised too.
  static const std::array<std::pair<const char*, const char*>, 14> types{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".wasm", "application/wasm"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".jpg", "image/jpeg"},
  }};
  // Lower-cased to match the table, so "PHOTO.JPG" is image/jpeg. A name without an extension
  // matches nothing and gets the fallback.
  std::string ext = file.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& [suffix, type] : types)
    if (ext == suffix) return type;
  return "application/octet-stream";
}

std::optional<std::string> read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  // Only the input stream is tested: copying an empty file sets the fail bit on `out`, and such a
  // file must still come back as empty text, not nullopt.
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

HttpResponse serve_static_file(const fs::path& root, std::string_view raw_path) {
  auto file = resolve_static_path(root, raw_path);
  std::error_code ec;
  // A refused path and a missing file get the same 404, and folders are turned away here too.
  if (!file || !fs::is_regular_file(*file, ec)) return error_response(404, "file non trovato");
  auto bytes = read_file(*file);
  if (!bytes) return error_response(404, "file non trovato");
  HttpResponse res;
  res.content_type = content_type_for(*file);
  res.body = std::move(*bytes);
  // Browsers may keep a copy but must check with the server before using it, so changed dashboard
  // files are picked up.
  res.headers.emplace("Cache-Control", "no-cache");
  return res;
}

}  // namespace tessaro::web
