// Helpers of the plain request/response interface; see http_types.hpp.
#include "web/http_types.hpp"

#include <algorithm>
#include <cctype>

namespace tessaro::web {

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const noexcept {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::optional<std::string_view> HttpRequest::query_value(std::string_view name) const {
  auto it = query.find(std::string(name));
  if (it == query.end()) return std::nullopt;
  return std::string_view(it->second);
}

const std::string& HttpRequest::path_param(const std::string& name) const {
  static const std::string empty;
  auto it = path_params.find(name);
  return it == path_params.end() ? empty : it->second;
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

HttpError::HttpError(int status, nlohmann::ordered_json body)
    : std::runtime_error(body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)),
      status_(status),
      body_(std::move(body)) {}

}  // namespace tessaro::web
