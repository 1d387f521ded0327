// `screencap -p`: renders the current screen at display size and packs it as PNG.
#include "screen/screenshot.hpp"

#include "phone/phone.hpp"
#include "screen/screen_renderer.hpp"
#include "screen/screen_snapshot.hpp"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb/stb_image_write.h>

namespace tessaro::sim {

namespace {

// Turns the phone's current state into PNG bytes in memory: snapshot, render at display size,
// expand the palette to RGB, compress. The PNG writer delivers its output through append_bytes,
// which recovers the target string from the untyped context pointer.
void append_bytes(void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

}  // namespace

std::string render_screen_png(const Phone& phone) {
    const ScreenSnapshot shot = snapshot_screen(phone, monotonic_ns(), 0);
    const Picture pic = render_screen(shot, shot.display_width, shot.display_height);
    const std::vector<std::uint8_t> rgb = pic.rgb();
    std::string png;
    // The stride is width * 3 because the rows are packed without padding.
    stbi_write_png_to_func(append_bytes, &png, pic.width(), pic.height(), 3, rgb.data(), pic.width() * 3);
    return png;
}

}  // namespace tessaro::sim
