// Paths to and from the program's UTF-8 strings. A plain std::string given to
// std::filesystem::path is read in the system's narrow encoding, which on
// Windows is the ANSI code page, not UTF-8: every path held in a string
// (settings, environment, command output) goes through these two.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tessaro::platform {

inline std::filesystem::path path_from_utf8(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string utf8_of(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace tessaro::platform
