// A tiny built-in 5x7 bitmap font for the simulated screens: upper-case
// letters, digits and the punctuation serials, clocks and counters use.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessaro::sim {

inline constexpr int GLYPH_WIDTH = 5;
inline constexpr int GLYPH_HEIGHT = 7;
// Horizontal advance per character in font pixels (glyph plus one column gap).
inline constexpr int GLYPH_ADVANCE = GLYPH_WIDTH + 1;

// Row bits of one glyph, top row first; bit 4 is the leftmost column.
using Glyph = std::array<std::uint8_t, GLYPH_HEIGHT>;

// Lower-case letters draw as upper case; characters without a glyph draw as '?'.
const Glyph& glyph_for(char c);

// UTF-8 text as the font draws it: one character per code point, accented
// Latin letters as their base letter ("àè" -> "ae"), any other code point
// or a broken byte as one '?'. Typed text arrives as UTF-8.
std::string font_text(std::string_view utf8);

// Width in picture pixels of a text (UTF-8) drawn at the given scale.
int text_width(std::string_view text, int scale);

}  // namespace tessaro::sim
