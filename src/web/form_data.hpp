// Request bodies beyond the query string: multipart form uploads and JSON
// bodies. Readers answer 422 through HttpError like the query readers.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "web/http_types.hpp"

namespace tessaro::web {

// One uploaded file. `data` views the request body: use it while the
// request lives, copy it to keep it. `filename` is what the browser sent,
// never a safe path: take its last component before using it on disk.
struct FormFile {
  std::string filename;
  std::string content_type;
  std::string_view data;
};

struct FormData {
  std::multimap<std::string, std::string> fields;  // parts without a filename
  std::multimap<std::string, FormFile> files;      // parts with one
};

// Parses a multipart/form-data body with the boundary of the Content-Type
// header. nullopt for another media type, a missing boundary or a body
// that does not hold a complete, well-formed multipart message.
std::optional<FormData> parse_multipart(std::string_view body, std::string_view content_type);
// Files view the body, so it must outlive the result: no temporaries.
std::optional<FormData> parse_multipart(std::string&& body, std::string_view content_type) = delete;

// A header value's parameters (`type/subtype; a=1; b="x;y"`): the value
// itself, lower-cased, under "", then each parameter by its lower-cased name.
std::map<std::string, std::string> parse_header_params(std::string_view value);

// The request's multipart form; 422 when the body is not one.
FormData read_form(const HttpRequest& req);

// The first file uploaded under `name`; 422 when there is none.
const FormFile& require_file(const FormData& form, std::string_view name);

// The body parsed as JSON; 422 when it is not valid JSON. An empty body
// gives `fallback` (a null value unless told otherwise).
nlohmann::json json_body(const HttpRequest& req, nlohmann::json fallback = nullptr);

// JSON text from a request, for routes with answers of their own for
// invalid JSON: a discarded value when it is not JSON. Nesting deeper than
// core::OUTSIDE_JSON_MAX_DEPTH answers 422 "JSON troppo annidato" at once.
nlohmann::json request_json(std::string_view text);
nlohmann::ordered_json request_ordered_json(std::string_view text);

}  // namespace tessaro::web
