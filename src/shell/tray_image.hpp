// The tray icon's picture: the dashboard's logo scaled to 64 x 64 with a
// Lanczos filter, or a plain dark grey square where there is no logo.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessaro::shell {

inline constexpr int TRAY_ICON_SIZE = 64;

struct RgbaImage {
  int width = 0, height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4, rows top-down
};

// The first of tessaro/static/logo.png, static/logo.png and logo.png under
// `base` that exists.
std::optional<std::filesystem::path> _logo_path(const std::filesystem::path& base);
// The same under the program's base folder: the resource folder of an
// installed program, the source tree of a developer build.
std::optional<std::filesystem::path> _logo_path();

// The logo scaled to TRAY_ICON_SIZE, or the grey square (34, 34, 34, 255)
// when there is none or it cannot be read (a warning in the central log).
std::optional<RgbaImage> _default_icon_image();
RgbaImage _default_icon_image_from(const std::optional<std::filesystem::path>& logo);

// Reads a PNG (or any picture stb_image knows) as RGBA; nullopt with
// `error` set when it cannot.
std::optional<RgbaImage> load_rgba(const std::filesystem::path& file, std::string& error);

// Lanczos (a = 3) resampling, separable, on premultiplied alpha so that
// transparent pixels do not bleed their colour into the edges.
RgbaImage lanczos_resize(const RgbaImage& source, int width, int height);

// Writes the picture as a PNG; false when the file cannot be written.
bool write_png(const RgbaImage& image, const std::filesystem::path& file);

}  // namespace tessaro::shell
