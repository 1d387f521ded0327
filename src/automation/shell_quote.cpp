// See shell_quote.hpp.
#include "automation/shell_quote.hpp"

namespace tessaro::automation {

namespace {

bool safe_char(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '@': case '%': case '+': case '=': case ':': case ',': case '.': case '/': case '-': case '_':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string shell_quote(std::string_view value) {
  if (value.empty()) return "''";
  bool safe = true;
  for (unsigned char c : value)
    if (!safe_char(c)) {
      safe = false;
      break;
    }
  if (safe) return std::string(value);
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') out += "'\"'\"'";
    else out += c;
  }
  out += '\'';
  return out;
}

std::string fill_template(std::string_view command,
                          const std::vector<std::pair<std::string, std::string>>& values) {
  std::string text(command);
  for (const auto& [name, value] : values) {
    const std::string placeholder = "{" + name + "}";
    const std::string quoted = shell_quote(value);
    // Scans past each replacement, so a value that itself holds the
    // placeholder is not filled again.
    for (std::size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + quoted.size())) {
      text.replace(at, placeholder.size(), quoted);
    }
  }
  return text;
}

}  // namespace tessaro::automation
