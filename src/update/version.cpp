/*
 * Compares dotted versions as number sequences and separately limits which texts may enter a file
 * name; is_newer accepts texts that is_safe_version refuses.
 */
#include "update/version.hpp"

#include <cstdint>
#include <vector>

namespace tessaro::update {

namespace {

std::vector<std::uint64_t> numeric_pieces(std::string_view text) {
  std::vector<std::uint64_t> pieces;
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    const std::string_view piece = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // Eighteen digits stay below 10^18, which fits 64 bits; a longer piece is skipped like a
    // non-numeric one.
    bool digits = !piece.empty() && piece.size() <= 18;  // keeps the value in range
    for (char c : piece) digits = digits && c >= '0' && c <= '9';
    if (digits) {
      std::uint64_t value = 0;
      for (char c : piece) value = value * 10 + static_cast<std::uint64_t>(c - '0');
      pieces.push_back(value);
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return pieces;
}

}  // namespace

// Numbers, not texts, are compared: "1.10" gives (1, 10), which is newer than (1, 9). Equal
// sequences are not newer.
bool is_newer(std::string_view remote, std::string_view local) {
  // std::vector's < is exactly the element-wise order with the prefix rule.
  return numeric_pieces(local) < numeric_pieces(remote);
}

bool is_safe_version(std::string_view version) {
  if (version.empty() || version.size() > 64) return false;
  // True while the current piece has a character, so ".1", "1..2" and "1." are all refused.
  bool piece_open = false;
  for (char c : version) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alnum) {
      piece_open = true;
    } else if (c == '.' && piece_open) {
      piece_open = false;
    } else {
      return false;
    }
  }
  return piece_open;
}

}  // namespace tessaro::update
