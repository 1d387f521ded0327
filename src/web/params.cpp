// Typed query-parameter readers; see params.hpp.
#include "web/params.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace tessaro::web {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  // The sizes must be compared first: std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// T appears in no argument, so callers name it. The parser returns an optional, where nullopt
// means a value of the wrong form. Both throw functions are noreturn, so the dereferences are
// reached with a value present.
template <typename T, typename Parse>
T required(const HttpRequest& req, std::string_view name, Parse parse) {
  auto raw = req.query_value(name);
  if (!raw) throw_missing_param(name);
  auto value = parse(*raw);
  if (!value) throw_invalid_param(name);
  return *value;
}

// The fallback stands in for an absent parameter, not for a bad one: "?n=" with parse_int is
// present but empty and ends in 422. T is deduced from the fallback.
template <typename T, typename Parse>
T optional_with(const HttpRequest& req, std::string_view name, T fallback, Parse parse) {
  auto raw = req.query_value(name);
  if (!raw) return fallback;
  auto value = parse(*raw);
  if (!value) throw_invalid_param(name);
  return *value;
}

}  // namespace

std::optional<std::int64_t> parse_int(std::string_view text) {
  // std::from_chars accepts a minus sign but no plus, so one leading plus is removed here.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check rejects trailing text such as "12abc". A number outside the 64-bit range sets ec
  // and is refused, not clamped.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The whole text must equal one of the words, so surrounding spaces make it invalid.
std::optional<bool> parse_bool(std::string_view text) {
  for (auto word : {"true", "1", "yes", "on"})
    if (iequals(text, word)) return true;
  for (auto word : {"false", "0", "no", "off"})
    if (iequals(text, word)) return false;
  return std::nullopt;
}

std::optional<double> parse_double(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // std::from_chars also reads "inf" and "nan", which the isfinite test turns away. "1e3" gives
  // 1000, while "1e999" is out of range and fails through ec.
  if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Throws instead of returning an error so that a reader deep in a handler ends the request;
// Router::guarded turns the HttpError into the 422 answer.
void throw_missing_param(std::string_view name) {
  throw HttpError(422, {{"error", fmt::format("parametro mancante: {}", name)}});
}

void throw_invalid_param(std::string_view name) {
  throw HttpError(422, {{"error", fmt::format("parametro non valido: {}", name)}});
}

// The parser here accepts any text, so the parameter has to be present but may be empty.
std::string require_text(const HttpRequest& req, std::string_view name) {
  return required<std::string>(req, name, [](std::string_view v) { return std::optional<std::string>(v); });
}

// A present but empty parameter gives empty text, not the fallback. No value makes this reader
// throw an HttpError.
std::string text_param(const HttpRequest& req, std::string_view name, std::string_view fallback) {
  auto raw = req.query_value(name);
  return std::string(raw ? *raw : fallback);
}

std::int64_t require_int(const HttpRequest& req, std::string_view name) {
  return required<std::int64_t>(req, name, parse_int);
}

// Gives the fallback for an absent parameter and throws a 422 for one that parse_int refuses. The
// fallback itself is returned as it is, without any check.
std::int64_t int_param(const HttpRequest& req, std::string_view name, std::int64_t fallback) {
  return optional_with(req, name, fallback, parse_int);
}

bool require_bool(const HttpRequest& req, std::string_view name) { return required<bool>(req, name, parse_bool); }

bool bool_param(const HttpRequest& req, std::string_view name, bool fallback) {
  return optional_with(req, name, fallback, parse_bool);
}

double require_double(const HttpRequest& req, std::string_view name) {
  return required<double>(req, name, parse_double);
}

double double_param(const HttpRequest& req, std::string_view name, double fallback) {
  return optional_with(req, name, fallback, parse_double);
}

}  // namespace tessaro::web
