// Typed readers for a route's query parameters. A required parameter that
// is missing, or a value of the wrong type, ends the request with 422 before
// the route's own work starts (the readers throw HttpError, which the router
// turns into the answer).
// Bodies (multipart uploads, JSON) are read with form_data.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "web/http_types.hpp"

namespace tessaro::web {

// Pure parsers. Whole numbers: optional sign and decimal digits, nothing
// else. Booleans: true/false, 1/0, yes/no, on/off in any letter case.
// Decimals: a finite decimal or exponent form.
std::optional<std::int64_t> parse_int(std::string_view text);
std::optional<bool> parse_bool(std::string_view text);
std::optional<double> parse_double(std::string_view text);

// The 422 failures, for readers of other inputs to share.
[[noreturn]] void throw_missing_param(std::string_view name);
[[noreturn]] void throw_invalid_param(std::string_view name);

std::string require_text(const HttpRequest& req, std::string_view name);
std::string text_param(const HttpRequest& req, std::string_view name, std::string_view fallback);

std::int64_t require_int(const HttpRequest& req, std::string_view name);
std::int64_t int_param(const HttpRequest& req, std::string_view name, std::int64_t fallback);

bool require_bool(const HttpRequest& req, std::string_view name);
bool bool_param(const HttpRequest& req, std::string_view name, bool fallback);

double require_double(const HttpRequest& req, std::string_view name);
double double_param(const HttpRequest& req, std::string_view name, double fallback);

}  // namespace tessaro::web
