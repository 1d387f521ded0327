// Quoting for the MSVC runtime's argument splitter. Plain C++ on purpose:
// the unit tests run it on Linux too.
#include "platform/win32/command_line_quote.hpp"

namespace tessaro::platform::win32 {

std::string quote_argument(std::string_view arg) {
  // A quote-free argument without blanks passes as is; anything else,
  // including an argument that already looks quoted, is quoted again so that
  // its quotes reach the child.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes before a quote are literal only when doubled, and the
      // quote itself needs one more.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // Trailing backslashes would escape the closing quote unless doubled.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string join_command_line(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& arg : args) {
    if (!line.empty()) line += ' ';
    line += quote_argument(arg);
  }
  return line;
}

}  // namespace tessaro::platform::win32
