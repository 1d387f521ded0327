// Masking of typed text in logged adb command lines.
#include "devices/adb_command_line.hpp"

#include <string_view>

namespace tessaro::devices {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the argument after position `pos` ends: a quoted run ends at its
// closing quote, a bare one at white space or a shell separator.
std::size_t argument_end(std::string_view text, std::size_t pos) {
  if (pos < text.size() && (text[pos] == '\'' || text[pos] == '"')) {
    auto close = text.find(text[pos], pos + 1);
    return close == std::string_view::npos ? text.size() : close + 1;
  }
  while (pos < text.size() && !is_space(text[pos]) && text[pos] != ';' && text[pos] != '&' && text[pos] != '|')
    ++pos;
  return pos;
}

// Every "input<ws>text<ws><argument>" inside one shell text.
std::string mask_in_text(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    auto hit = text.find("input", pos);
    if (hit == std::string_view::npos) break;
    std::size_t i = hit + 5;
    bool word_start = hit == 0 || is_space(text[hit - 1]) || text[hit - 1] == ';' || text[hit - 1] == '&' ||
                      text[hit - 1] == '|' || text[hit - 1] == '\'' || text[hit - 1] == '"';
    std::size_t gap1 = i;
    while (i < text.size() && is_space(text[i])) ++i;
    bool text_word = word_start && i > gap1 && text.substr(i, 4) == "text" &&
                     (i + 4 == text.size() || is_space(text[i + 4]));
    if (!text_word) {
      out.append(text.substr(pos, hit + 5 - pos));
      pos = hit + 5;
      continue;
    }
    i += 4;
    while (i < text.size() && is_space(text[i])) ++i;
    out.append(text.substr(pos, i - pos));
    std::size_t end = argument_end(text, i);
    if (end > i) out.append("***");
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

std::string loggable_command_line(const std::vector<std::string>& argv) {
  std::string line;
  bool mask_next = false;  // the previous two words were "input" "text"
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (!line.empty()) line += ' ';
    if (mask_next) {
      line += "***";
      mask_next = false;
      continue;
    }
    line += mask_in_text(argv[i]);
    mask_next = i > 0 && argv[i] == "text" && argv[i - 1] == "input";
  }
  return line;
}

}  // namespace tessaro::devices
