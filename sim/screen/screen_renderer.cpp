// The simulated screen's layout.
#include "screen/screen_renderer.hpp"

#include "screen/font.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

namespace tessaro::sim {

namespace {

// Paints one snapshot in layers: render_screen fills the background, then the header, then either
// the lock screen or the model name and typed text, and the touch markers last, so each step may
// cover an earlier one. Positions are integer fractions of the picture and text scales are whole
// multiples derived from fitting_scale, so one layout serves any size. The helpers keep no state
// and share only the Picture they are handed.
constexpr Rgb TEXT_COLOR{236, 240, 250};
constexpr Rgb DIM_TEXT{150, 160, 190};
constexpr Rgb FIELD_BACKGROUND{44, 52, 80};

// The largest scale at which the text fits in max_width and max_height.
int fitting_scale(std::string_view text, int max_width, int max_height) {
    // The inner max keeps the division valid when the text has no width.
    const int by_width = max_width / std::max(text_width(text, 1), 1);
    const int by_height = max_height / GLYPH_HEIGHT;
    // Scale 1 is the floor, so text that doesn't fit even then is still drawn and may run past its
    // box.
    return std::max(1, std::min(by_width, by_height));
}

void centered_text(Picture& pic, int y, std::string_view text, int scale, Rgb color) {
    // For text wider than the picture the start goes negative and both ends are clipped.
    pic.draw_text((pic.width() - text_width(text, scale)) / 2, y, text, scale, color);
}

void draw_header(Picture& pic, const ScreenSnapshot& shot) {
    const int w = pic.width(), quarter = pic.height() / 4;
    pic.fill_rect(0, 0, w, quarter, HEADER_BACKGROUND);
    const int margin = std::max(w / 20, 1);
    const int serial_scale = fitting_scale(shot.serial, w - 2 * margin, quarter * 2 / 5);
    int y = quarter / 10;
    centered_text(pic, y, shot.serial, serial_scale, TEXT_COLOR);
    y += (GLYPH_HEIGHT + 3) * serial_scale;
    const std::string clock = shot.clock;
    const std::string counter = fmt::format("#{:06}", shot.frame_number);
    // The clock is held to half the serial's scale plus one, so a serial at scale 10 caps it at 6.
    // The counter reuses this scale without a fit of its own.
    const int small = std::max(1, std::min(fitting_scale(clock, w - 2 * margin, quarter / 5), serial_scale / 2 + 1));
    centered_text(pic, y, clock, small, DIM_TEXT);
    y += (GLYPH_HEIGHT + 2) * small;
    centered_text(pic, y, counter, small, DIM_TEXT);
}

void draw_lock_screen(Picture& pic, const ScreenSnapshot& shot) {
    const int w = pic.width(), h = pic.height();
    pic.fill_rect(0, h / 4, w, h - h / 4, LOCK_BACKGROUND);
    const std::string title = shot.pin_pad ? "ENTER PIN" : "LOCKED";
    // Fitted to "ENTER PIN" for both titles, so the text size stays the same when the PIN pad
    // replaces "LOCKED".
    const int scale = fitting_scale("ENTER PIN", w * 3 / 4, h / 12);
    centered_text(pic, h * 2 / 5, title, scale, TEXT_COLOR);
    if (shot.pin_pad) {
        const int r = std::max(scale * 2, 2);
        // Four slots at least; a longer entry widens the row.
        const int digits = std::max(shot.pin_digits, 4);
        // Each slot is 3r wide: a dot of 2r and a gap of r. With w = 360, r = 6 and four digits
        // the span is 72 and the centres are 150, 168, 186 and 204.
        const int span = digits * r * 3;
        for (int i = 0; i < digits; ++i) {
            const int cx = (w - span) / 2 + i * r * 3 + r;
            const int cy = h * 2 / 5 + (GLYPH_HEIGHT + 4) * scale + r;
            if (i < shot.pin_digits) pic.fill_circle(cx, cy, r, TEXT_COLOR);
            else pic.ring(cx, cy, r, std::max(r / 3, 1), DIM_TEXT);
        }
    } else {
        centered_text(pic, h * 3 / 4, "SWIPE UP", std::max(scale / 2, 1), DIM_TEXT);
    }
}

void draw_markers(Picture& pic, const ScreenSnapshot& shot) {
    // Both sizes are divisors below.
    if (shot.display_width <= 0 || shot.display_height <= 0) return;
    const int radius = std::max(std::min(pic.width(), pic.height()) / 18, 4);
    for (const auto& m : shot.markers) {
        // Widened before multiplying so the product can't overflow int. A touch at 540 on a
        // 1080-wide display lands at 180 in a 360-wide picture.
        const int x = static_cast<int>(static_cast<long long>(m.x) * pic.width() / shot.display_width);
        const int y = static_cast<int>(static_cast<long long>(m.y) * pic.height() / shot.display_height);
        pic.ring(x, y, radius, std::max(radius / 4, 2), MARKER_COLOR);
        pic.fill_circle(x, y, std::max(radius / 5, 1), MARKER_COLOR);
    }
}

}  // namespace

Picture render_screen(const ScreenSnapshot& shot, int width, int height) {
    if (!shot.awake) return Picture(width, height, Rgb{0, 0, 0});
    Picture pic(width, height, SCREEN_BACKGROUND);
    draw_header(pic, shot);
    if (shot.locked) {
        draw_lock_screen(pic, shot);
    } else {
        const int scale = fitting_scale(shot.model, pic.width() * 3 / 5, pic.height() / 16);
        centered_text(pic, pic.height() / 2, shot.model, scale, DIM_TEXT);
        if (!shot.typed_tail.empty()) {
            // The typed text sits in a field near the bottom, so a picture shows that text input arrived.
            const int field_h = pic.height() / 14;
            const int field_y = pic.height() * 4 / 5;
            pic.fill_rect(pic.width() / 20, field_y, pic.width() * 9 / 10, field_h, FIELD_BACKGROUND);
            // Fitted to a full tail rather than to the current text, so the letters keep their
            // size while typing goes on.
            const int text_scale =
                fitting_scale(std::string(TYPED_TAIL_LENGTH, 'W'), pic.width() * 8 / 10, field_h * 3 / 5);
            pic.draw_text(pic.width() / 10, field_y + (field_h - GLYPH_HEIGHT * text_scale) / 2, shot.typed_tail,
                          text_scale, TEXT_COLOR);
        }
    }
    draw_markers(pic, shot);
    return pic;
}

}  // namespace tessaro::sim
