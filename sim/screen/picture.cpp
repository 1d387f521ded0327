// Drawing into the RGB picture and its conversion to I420.
#include "screen/picture.hpp"

#include "screen/font.hpp"

#include <algorithm>

namespace tessaro::sim {

Picture::Picture(int width, int height, Rgb background)
    : width_(std::max(width, 1)), height_(std::max(height, 1)),
      rgb_(static_cast<std::size_t>(width_) * height_ * 3) {
    fill_rect(0, 0, width_, height_, background);
}

Rgb Picture::at(int x, int y) const {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return {};
    const auto* p = &rgb_[(static_cast<std::size_t>(y) * width_ + x) * 3];
    return {p[0], p[1], p[2]};
}

void Picture::fill_rect(int x, int y, int w, int h, Rgb color) {
    const int x0 = std::max(x, 0), y0 = std::max(y, 0);
    const int x1 = std::min(x + w, width_), y1 = std::min(y + h, height_);
    for (int row = y0; row < y1; ++row) {
        auto* p = &rgb_[(static_cast<std::size_t>(row) * width_ + x0) * 3];
        for (int col = x0; col < x1; ++col) {
            *p++ = color.r;
            *p++ = color.g;
            *p++ = color.b;
        }
    }
}

void Picture::fill_circle(int cx, int cy, int radius, Rgb color) {
    ring(cx, cy, radius, radius + 1, color);
}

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
    for (std::size_t i = 0; i < text.size(); ++i) {
        const Glyph& rows = glyph_for(text[i]);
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
    out.width = picture.width() & ~1;
    out.height = picture.height() & ~1;
    const int w = out.width, h = out.height;
    out.y.resize(static_cast<std::size_t>(w) * h);
    out.u.resize(static_cast<std::size_t>(w / 2) * (h / 2));
    out.v.resize(out.u.size());
    const auto& rgb = picture.rgb();
    const int stride = picture.width() * 3;
    for (int row = 0; row < h; ++row) {
        const std::uint8_t* p = &rgb[static_cast<std::size_t>(row) * stride];
        std::uint8_t* y = &out.y[static_cast<std::size_t>(row) * w];
        for (int col = 0; col < w; ++col, p += 3) {
            y[col] = static_cast<std::uint8_t>((66 * p[0] + 129 * p[1] + 25 * p[2] + 128) / 256 + 16);
        }
    }
    for (int row = 0; row < h / 2; ++row) {
        for (int col = 0; col < w / 2; ++col) {
            // Chroma of the top-left pixel of each 2x2 block: flat colours make up the screen.
            const std::uint8_t* p = &rgb[static_cast<std::size_t>(row * 2) * stride + col * 2 * 3];
            const int r = p[0], g = p[1], b = p[2];
            const std::size_t i = static_cast<std::size_t>(row) * (w / 2) + col;
            out.u[i] = static_cast<std::uint8_t>((-38 * r - 74 * g + 112 * b + 128) / 256 + 128);
            out.v[i] = static_cast<std::uint8_t>((112 * r - 94 * g - 18 * b + 128) / 256 + 128);
        }
    }
    return out;
}

}  // namespace tessaro::sim
