// An RGB picture the simulated screen is drawn into, with the few drawing
// operations the screen needs and the I420 form the H.264 encoder takes.
// The screen is made of a few flat colours, so pixels hold palette indexes:
// drawing writes one byte per pixel and the I420 conversion is a table lookup.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace tessaro::sim {

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};

class Picture {
public:
    Picture(int width, int height, Rgb background = {});

    int width() const { return width_; }
    int height() const { return height_; }
    Rgb at(int x, int y) const;
    std::vector<std::uint8_t> rgb() const;  // packed R,G,B rows

    // Every drawing operation clips to the picture.
    void fill_rect(int x, int y, int w, int h, Rgb color);
    void fill_circle(int cx, int cy, int radius, Rgb color);
    void ring(int cx, int cy, int radius, int thickness, Rgb color);
    // Text of the built-in font, top-left at (x, y), each font pixel scale x scale.
    void draw_text(int x, int y, std::string_view text, int scale, Rgb color);

    const std::vector<std::uint8_t>& indexes() const { return index_; }
    const std::vector<Rgb>& palette() const { return palette_; }

private:
    std::uint8_t index_of(Rgb color);  // adds the colour to the palette (the last slot is reused when full)
    int width_, height_;
    std::vector<std::uint8_t> index_;
    std::vector<Rgb> palette_;
};

// Planar YUV 4:2:0 (BT.601 limited range), the input of the encoder. Width and
// height are even.
struct I420 {
    int width = 0, height = 0;
    std::vector<std::uint8_t> y, u, v;
};

I420 to_i420(const Picture& picture);

}  // namespace tessaro::sim
