// Drawing into the RGB picture and its conversion to I420.
#include "screen/picture.hpp"

#include "screen/font.hpp"

#include <algorithm>
#include <array>

namespace tessaro::sim {

// Pixels are one-byte indexes into palette_, stored row by row; index 0 is the background, so a
// new picture is already filled with it. Sizes below 1 are raised to 1. index_ is sized from
// width_ and height_, so the class must declare those two before it.
Picture::Picture(int width, int height, Rgb background)
    : width_(std::max(width, 1)), height_(std::max(height, 1)),
      index_(static_cast<std::size_t>(width_) * height_, 0), palette_{background} {}

// Reuses the entry of a known colour and appends a new one while the index still fits a byte. At
// 256 entries the last slot is overwritten, which also recolours pixels already holding index 255.
std::uint8_t Picture::index_of(Rgb color) {
    for (std::size_t i = 0; i < palette_.size(); ++i)
        if (palette_[i] == color) return static_cast<std::uint8_t>(i);
    if (palette_.size() < 256) palette_.push_back(color);
    else palette_.back() = color;
    return static_cast<std::uint8_t>(palette_.size() - 1);
}

// The bounds test must come first: x equal to the width would otherwise read the first pixel of
// the next row.
Rgb Picture::at(int x, int y) const {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return {};
    return palette_[index_[static_cast<std::size_t>(y) * width_ + x]];
}

std::vector<std::uint8_t> Picture::rgb() const {
    std::vector<std::uint8_t> out(index_.size() * 3);
    for (std::size_t i = 0; i < index_.size(); ++i) {
        const Rgb c = palette_[index_[i]];
        out[i * 3] = c.r;
        out[i * 3 + 1] = c.g;
        out[i * 3 + 2] = c.b;
    }
    return out;
}

// Clips to the picture with exclusive right and bottom edges: x = -3 with w = 5 paints columns 0
// and 1. The early return comes before index_of, so a rectangle wholly outside takes no palette
// entry.
void Picture::fill_rect(int x, int y, int w, int h, Rgb color) {
    const int x0 = std::max(x, 0), y0 = std::max(y, 0);
    const int x1 = std::min(x + w, width_), y1 = std::min(y + h, height_);
    if (x0 >= x1 || y0 >= y1) return;
    const std::uint8_t index = index_of(color);
    for (int row = y0; row < y1; ++row) {
        auto* p = &index_[static_cast<std::size_t>(row) * width_];
        std::fill(p + x0, p + x1, index);
    }
}

// A thickness above the radius makes ring skip its inner limit, which leaves a full disc.
void Picture::fill_circle(int cx, int cy, int radius, Rgb color) {
    ring(cx, cy, radius, radius + 1, color);
}

// Compares squared distances, so no root is needed, and both limits are inclusive: radius 5 with
// thickness 2 paints where d2 is 9 to 25. Clipping is left to fill_rect.
void Picture::ring(int cx, int cy, int radius, int thickness, Rgb color) {
    const int outer2 = radius * radius;
    const int inner = std::max(radius - thickness, 0);
    const int inner2 = inner * inner;
    for (int dy = -radius; dy <= radius; ++dy) {
        for (int dx = -radius; dx <= radius; ++dx) {
            const int d2 = dx * dx + dy * dy;
            if (d2 <= outer2 && (thickness > radius || d2 >= inner2)) fill_rect(cx + dx, cy + dy, 1, 1, color);
        }
    }
}

void Picture::draw_text(int x, int y, std::string_view text, int scale, Rgb color) {
    scale = std::max(scale, 1);
    const std::string drawn = font_text(text);
    for (std::size_t i = 0; i < drawn.size(); ++i) {
        const Glyph& rows = glyph_for(drawn[i]);
        const int gx = x + static_cast<int>(i) * GLYPH_ADVANCE * scale;
        for (int row = 0; row < GLYPH_HEIGHT; ++row) {
            for (int col = 0; col < GLYPH_WIDTH; ++col) {
                if (rows[row] & (0x10 >> col)) fill_rect(gx + col * scale, y + row * scale, scale, scale, color);
            }
        }
    }
}

I420 to_i420(const Picture& picture) {
    I420 out;
    // Each chroma sample covers a 2x2 block, so an odd last column or row is dropped: 1081 becomes
    // 1080.
    out.width = picture.width() & ~1;
    out.height = picture.height() & ~1;
    const int w = out.width, h = out.height;
    // BT.601 limited range for each palette colour.
    std::array<std::uint8_t, 256> ys{}, us{}, vs{};
    const auto& palette = picture.palette();
    for (std::size_t i = 0; i < palette.size(); ++i) {
        const int r = palette[i].r, g = palette[i].g, b = palette[i].b;
        // Integer arithmetic scaled by 256, where adding 128 rounds to nearest. White gives (56100
        // + 128) >> 8 = 219, plus 16 is 235; black gives 16.
        ys[i] = static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
        us[i] = static_cast<std::uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
        vs[i] = static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
    }
    out.y.resize(static_cast<std::size_t>(w) * h);
    out.u.resize(static_cast<std::size_t>(w / 2) * (h / 2));
    out.v.resize(out.u.size());
    const auto& index = picture.indexes();
    // Source rows advance by the full picture width, not w; with an odd width, using w would shift
    // each row further.
    const int stride = picture.width();
    for (int row = 0; row < h; ++row) {
        const std::uint8_t* p = &index[static_cast<std::size_t>(row) * stride];
        std::uint8_t* y = &out.y[static_cast<std::size_t>(row) * w];
        for (int col = 0; col < w; ++col) y[col] = ys[p[col]];
    }
    for (int row = 0; row < h / 2; ++row) {
        // Chroma of the top-left pixel of each 2x2 block: flat colours make up the screen.
        const std::uint8_t* p = &index[static_cast<std::size_t>(row * 2) * stride];
        std::uint8_t* u = &out.u[static_cast<std::size_t>(row) * (w / 2)];
        std::uint8_t* v = &out.v[static_cast<std::size_t>(row) * (w / 2)];
        for (int col = 0; col < w / 2; ++col) {
            u[col] = us[p[col * 2]];
            v[col] = vs[p[col * 2]];
        }
    }
    return out;
}

}  // namespace tessaro::sim
