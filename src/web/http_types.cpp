// Helpers of the plain request/response interface; see http_types.hpp.
#include "web/http_types.hpp"

#include <algorithm>
#include <cctype>

namespace tessaro::web {
namespace {

// Gives 0 to 15 for a hex digit in either letter case and -1 for anything else, which
// percent_decode tests before it combines two digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace


// Two names count as the same key when neither sorts before the other, so "Origin" and "origin"
// are equal here. The casts to unsigned char are needed because std::tolower is undefined for a
// negative char, which a byte above 127 can be.
bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const noexcept {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

// The returned view points into the stored header value, so it must not be used after that entry
// or the request is gone.
std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::optional<std::string_view> HttpRequest::query_value(std::string_view name) const {
  // QueryMap has the default comparator, which is not transparent, so the name must become a
  // std::string for the lookup. Unlike header names, parameter names are matched with letter case.
  auto it = query.find(std::string(name));
  if (it == query.end()) return std::nullopt;
  return std::string_view(it->second);
}

const std::string& HttpRequest::path_param(const std::string& name) const {
  // The result is a reference, so the "absent" value needs an object that outlives the call.
  static const std::string empty;
  auto it = path_params.find(name);
  return it == path_params.end() ? empty : it->second;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two more characters after the "%". In "%C3" the digits 12 and 3 give 12 * 16
    // + 3 = 195. Decoded output is not scanned again, so "%2541" becomes "%41".
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

QueryMap parse_query(std::string_view query) {
  QueryMap out;
  auto decode = [](std::string_view text) {
    std::string spaced(text);
    // "+" must be replaced before the escapes are decoded, or an escaped plus would turn into a
    // space too: "1%2B1+2" gives "1+1 2".
    for (auto& c : spaced)
      if (c == '+') c = ' ';
    return percent_decode(spaced);
  };
  while (!query.empty()) {
    // The text is split while still encoded, so a "%26" or "%3D" inside a value cannot act as a
    // separator. Empty pairs, as in "a=1&&b=2", are skipped.
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    // The first "=" divides the pair, so "a=b=c" gives the name "a" and the value "b=c".
    auto eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    out.emplace(decode(name), decode(value));
  }
  return out;
}

HttpResponse json_response(int status, const nlohmann::ordered_json& body) {
  HttpResponse res;
  res.status = status;
  res.content_type = "application/json";
  // Invalid UTF-8 from a phone must not turn an answer into an exception.
  res.body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return res;
}

HttpResponse ok() { return json_response(200, {{"ok", true}}); }

HttpResponse error_response(int status, std::string_view message) {
  return json_response(status, {{"error", message}});
}

HttpResponse download_response(std::string body, std::string_view content_type, std::string_view filename) {
  // The name goes between quotes in a header, so a quote or line break in it must not survive.
  // "report 1.pdf" becomes "report_1.pdf".
  std::string safe(filename);
  for (auto& c : safe)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') c = '_';
  HttpResponse res;
  res.content_type = std::string(content_type);
  res.body = std::move(body);
  res.headers.emplace("Content-Disposition", "attachment; filename=\"" + safe + "\"");
  return res;
}

// The base class is initialised first, so what() gets the JSON text before body is moved into
// body_.
HttpError::HttpError(int status, nlohmann::ordered_json body)
    : std::runtime_error(body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)),
      status_(status),
      body_(std::move(body)) {}

}  // namespace tessaro::web
