// The plain request/response interface that every route file works with.
// Nothing here knows Beast: the server translates to and from these types.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tessaro::web {

// Orders header names without regard to letter case, so that lookups by
// "origin" find "Origin". Transparent: find() takes a string_view.
struct CaseInsensitiveLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept;
};

// Header fields; a name may repeat (Set-Cookie), find() returns the first.
using HeaderMap = std::multimap<std::string, std::string, CaseInsensitiveLess>;

// Query parameters as decoded from the URL, in order of appearance per name.
using QueryMap = std::multimap<std::string, std::string>;

struct HttpRequest {
  std::string method;  // upper case, e.g. "GET"
  std::string target;  // as received: path plus "?query"
  std::string path;    // the path part of target, still percent-encoded
  QueryMap query;
  // Filled by the router: "{name}" segments percent-decoded; a tail
  // "{name...}" as received (still encoded) so file handlers can judge it.
  std::map<std::string, std::string> path_params;
  HeaderMap headers;
  std::string body;
  // Set instead of `body` when the route takes its body as a file: the
  // temporary file holding it, removed once the answer is written.
  std::filesystem::path body_file;
  std::string peer_address;  // textual IP of the client
  bool peer_is_loopback = false;
  bool is_websocket_upgrade = false;

  // The first value of a header, or nullopt when absent.
  std::optional<std::string_view> header(std::string_view name) const;
  // The first value of a query parameter, or nullopt when absent.
  std::optional<std::string_view> query_value(std::string_view name) const;
  // A path parameter; empty text when the route has no such segment.
  const std::string& path_param(const std::string& name) const;
};

struct HttpResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  HeaderMap headers;
};

// Decodes %XX escapes; malformed escapes are kept as they are.
std::string percent_decode(std::string_view text);

// Splits a query string ("a=1&b=two+words") into decoded pairs the way
// browsers encode forms: "+" is a space, %XX escapes are decoded, a
// malformed escape is kept as written and a name without "=" has an empty
// value.
QueryMap parse_query(std::string_view query);

// A JSON answer with the given status, keys in insertion order.
HttpResponse json_response(int status, const nlohmann::ordered_json& body);
// The plain success answer {"ok": true}.
HttpResponse ok();
// {"error": message} with the status.
HttpResponse error_response(int status, std::string_view message);
// A file the browser saves as `filename` (characters other than letters,
// digits, ".", "-" and "_" become "_").
HttpResponse download_response(std::string body, std::string_view content_type, std::string_view filename);

// Thrown by a handler (or a parameter reader) for a failure it has handled:
// the router answers with `status` and `body` as given. Stays inside the
// web layer; the router turns it into a value.
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, nlohmann::ordered_json body);
  int status() const noexcept { return status_; }
  const nlohmann::ordered_json& body() const noexcept { return body_; }

 private:
  int status_;
  nlohmann::ordered_json body_;
};

}  // namespace tessaro::web
