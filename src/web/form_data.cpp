// Multipart form and JSON body readers; see form_data.hpp.
#include "web/form_data.hpp"

#include <algorithm>
#include <cctype>

#include "core/json_text.hpp"
#include "web/params.hpp"

namespace tessaro::web {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The parameter is unsigned char because `tolower` is undefined for negative values, which UTF-8
  // bytes have where char is signed.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The result views the caller's text and must not outlive it. Only spaces and tabs go; line breaks
// stay.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Header parameters: `type/subtype; a=1; b="x;y"`. Names are lower-cased;
// quoted values lose their quotes and backslash escapes.
std::map<std::string, std::string> header_params(std::string_view value) {
  std::map<std::string, std::string> params;
  auto semi = value.find(';');
  // The entry under "" is set first, and later ones use `emplace`, so a nameless parameter cannot
  // replace the type and the first of two equal names wins.
  params[""] = lower(trim(value.substr(0, semi)));
  if (semi == std::string_view::npos) return params;
  std::size_t i = semi + 1;
  while (i < value.size()) {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t' || value[i] == ';')) ++i;
    auto eq = value.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string name = lower(trim(value.substr(i, eq - i)));
    i = eq + 1;
    std::string val;
    if (i < value.size() && value[i] == '"') {
      // A semicolon inside quotes belongs to the value, so this scan goes character by character
      // instead of searching for the next one. The bytes `"a\"b;c"` read as a"b;c.
      for (++i; i < value.size() && value[i] != '"'; ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        val.push_back(value[i]);
      }
      ++i;  // the closing quote
      // Text between the closing quote and the next semicolon is skipped. When the quote is never
      // closed, `i` is one past the end here; `find` then gives npos and the loop ends.
      auto next = value.find(';', i);
      i = next == std::string_view::npos ? value.size() : next + 1;
    } else {
      auto next = value.find(';', i);
      val = std::string(trim(value.substr(i, next == std::string_view::npos ? std::string_view::npos : next - i)));
      i = next == std::string_view::npos ? value.size() : next + 1;
    }
    params.emplace(std::move(name), std::move(val));
  }
  return params;
}

}  // namespace

std::map<std::string, std::string> parse_header_params(std::string_view value) { return header_params(value); }

std::optional<FormData> parse_multipart(std::string_view body, std::string_view content_type) {
  auto type = header_params(content_type);
  if (type[""] != "multipart/form-data") return std::nullopt;
  auto b = type.find("boundary");
  // An empty boundary would leave just "--" as the delimiter, which ordinary content may contain.
  if (b == type.end() || b->second.empty() || b->second.size() > 200) return std::nullopt;
  const std::string delimiter = "--" + b->second;

  // The first delimiter may follow a preamble; every later one follows CRLF.
  std::size_t pos;
  if (body.substr(0, delimiter.size()) == delimiter) {
    pos = delimiter.size();
  } else {
    auto first = body.find("\r\n" + delimiter);
    if (first == std::string_view::npos) return std::nullopt;
    // The 2 skips the CRLF before the delimiter, so on both branches `pos` stands right after the
    // boundary text.
    pos = first + 2 + delimiter.size();
  }
  // The CRLF before a delimiter belongs to the delimiter, so it is not part of the content that
  // ends there.
  const std::string next_delimiter = "\r\n" + delimiter;
  FormData form;
  for (;;) {
    // This is the only successful exit, so a truncated body never gives a partial form. `pos` is
    // at most `body.size()`, so `substr` cannot throw. Whatever follows the closing delimiter is
    // ignored.
    if (body.substr(pos, 2) == "--") return form;  // the closing delimiter
    // Transport padding after a delimiter is allowed before its CRLF.
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) != "\r\n") return std::nullopt;
    pos += 2;
    // Every form part has at least its Content-Disposition line.
    auto headers_end = body.find("\r\n\r\n", pos);
    if (headers_end == std::string_view::npos) return std::nullopt;
    std::string_view headers = body.substr(pos, headers_end - pos);
    auto content_begin = headers_end + 4;
    auto content_end = body.find(next_delimiter, content_begin);
    if (content_end == std::string_view::npos) return std::nullopt;

    std::optional<std::string> name, filename;
    std::string part_type = "text/plain";
    // Takes one line per pass. The last has no CRLF, because `headers_end` points at the CRLF that
    // ends it. One line without a colon rejects the whole form.
    while (!headers.empty()) {
      auto eol = headers.find("\r\n");
      std::string_view line = headers.substr(0, eol);
      headers = eol == std::string_view::npos ? std::string_view{} : headers.substr(eol + 2);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      std::string field = lower(trim(line.substr(0, colon)));
      std::string_view value = trim(line.substr(colon + 1));
      if (field == "content-disposition") {
        auto params = header_params(value);
        if (params[""] != "form-data") return std::nullopt;
        if (auto n = params.find("name"); n != params.end()) name = n->second;
        if (auto f = params.find("filename"); f != params.end()) filename = f->second;
      } else if (field == "content-type") {
        part_type = std::string(value);
      }
    }
    // A part must carry a name, though `name=""` counts as one.
    if (!name) return std::nullopt;
    std::string_view content = body.substr(content_begin, content_end - content_begin);
    // The presence of a filename decides, not its text: `filename=""`, which browsers send for a
    // file input left empty, still makes an entry in `files`. Fields are copied, while file
    // contents stay views of `body`.
    if (filename)
      form.files.emplace(*name, FormFile{*filename, part_type, content});
    else
      form.fields.emplace(*name, std::string(content));
    pos = content_end + next_delimiter.size();
  }
}

FormData read_form(const HttpRequest& req) {
  auto type = req.header("content-type");
  // `req.body` is an lvalue, so the view overload is chosen and the files point into the request.
  // A missing header ends in the same 422 as a malformed body.
  auto form = type ? parse_multipart(req.body, *type) : std::nullopt;
  if (!form) throw HttpError(422, {{"error", "modulo non valido"}});
  return std::move(*form);
}

const FormFile& require_file(const FormData& form, std::string_view name) {
  auto it = form.files.find(std::string(name));
  // The call must not return, since the next line dereferences `it`. The reference handed back
  // lives inside `form`.
  if (it == form.files.end()) throw_missing_param(name);
  return it->second;
}

namespace {

template <class Json>
Json parse_request_json(std::string_view text) {
  core::OutsideJsonError error = core::OutsideJsonError::none;
  Json value = core::parse_outside_json<Json>(text, error);
  if (error == core::OutsideJsonError::too_deep) throw HttpError(422, {{"error", "JSON troppo annidato"}});
  return value;
}

}  // namespace

nlohmann::json request_json(std::string_view text) { return parse_request_json<nlohmann::json>(text); }

nlohmann::ordered_json request_ordered_json(std::string_view text) {
  return parse_request_json<nlohmann::ordered_json>(text);
}

nlohmann::json json_body(const HttpRequest& req, nlohmann::json fallback) {
  if (std::all_of(req.body.begin(), req.body.end(), [](unsigned char c) { return std::isspace(c); }))
    return fallback;
  auto value = request_json(req.body);
  if (value.is_discarded()) throw HttpError(422, {{"error", "JSON non valido"}});
  return value;
}

}  // namespace tessaro::web
