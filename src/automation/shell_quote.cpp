// See shell_quote.hpp.
#include "automation/shell_quote.hpp"

namespace tessaro::automation {

namespace {

// Turns a command template and its values into one shell command string. fill_template copies the
// template and passes each matched value through shell_quote, which asks safe_char whether quotes
// are needed. The template's own text is copied unquoted, so a placeholder must stand outside
// quotes there: the value brings its own.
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
    // For a'b the output is 'a'"'"'b': close the quotes, add a double-quoted ', open them again.
    if (c == '\'') out += "'\"'\"'";
    else out += c;
  }
  out += '\'';
  return out;
}

std::string fill_template(std::string_view command,
                          const std::vector<std::pair<std::string, std::string>>& values) {
  // One pass over the template: a value that itself holds a placeholder is
  // never filled again.
  std::string text;
  std::size_t pos = 0;
  while (pos < command.size()) {
    bool replaced = false;
    if (command[pos] == '{') {
      for (const auto& [name, value] : values) {
        const std::string placeholder = "{" + name + "}";
        if (command.substr(pos, placeholder.size()) == placeholder) {
          text += shell_quote(value);
          pos += placeholder.size();
          replaced = true;
          break;
        }
      }
    }
    // A brace that starts no known placeholder is copied as it stands.
    if (!replaced) text += command[pos++];
  }
  return text;
}

}  // namespace tessaro::automation
