// The grammar of adb's device listings: "serial<ws>state" and, in the long
// form, optional "key:value" details in a fixed order.
#include "devices/device_listing.hpp"

#include <array>
#include <cctype>

namespace tessaro::devices {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Splits a line into its runs of non-blank characters.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

}  // namespace

std::vector<ListingLine> parse_device_listing(std::string_view text) {
  std::vector<ListingLine> lines;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;

    // The serial must start the line, and a blank must separate it from the state.
    if (line.empty() || is_blank(line[0])) continue;
    auto words = words_of(line);
    if (words.size() < 2 || words[0] == "List") continue;

    ListingLine parsed{std::string(words[0]), std::string(words[1]), {}};
    // Each detail is optional, but they come in this order; a word that does
    // not fit the next expected keys ends the line's grammar.
    const std::array<std::pair<std::string_view, std::string*>, 5> keys{{
        {"usb:", &parsed.details.usb},
        {"product:", &parsed.details.product},
        {"model:", &parsed.details.model},
        {"device:", &parsed.details.device},
        {"transport_id:", &parsed.details.transport_id},
    }};
    std::size_t next_key = 0;
    bool fits = true;
    for (std::size_t w = 2; w < words.size() && fits; ++w) {
      fits = false;
      for (std::size_t k = next_key; k < keys.size(); ++k) {
        if (words[w].size() > keys[k].first.size() && words[w].starts_with(keys[k].first)) {
          *keys[k].second = std::string(words[w].substr(keys[k].first.size()));
          next_key = k + 1;
          fits = true;
          break;
        }
      }
    }
    // Trailing text that is not a detail does not stop the line from counting:
    // the serial and state are what matter, and the details read so far stand.
    lines.push_back(std::move(parsed));
  }
  return lines;
}

DeviceStatus status_from_state_word(std::string_view word) {
  if (word == "device") return DeviceStatus::ONLINE;
  if (word == "unauthorized") return DeviceStatus::UNAUTHORIZED;
  return DeviceStatus::OFFLINE;
}

std::string display_model(std::string_view model) {
  std::string shown(model);
  for (char& c : shown)
    if (c == '_') c = ' ';
  return shown;
}

}  // namespace tessaro::devices
