/*
 * Prepares the tray icon's pixels: finds the logo, decodes it to RGBA and resizes it to the tray
 * size with a Lanczos filter, or fills a plain square when there is no usable logo. The resize
 * works in two passes, across and then down, each using weights computed once per axis. stb does
 * the decoding and PNG encoding in memory only, while the standard streams do the file access, so
 * paths stay path objects.
 */
#include "shell/tray_image.hpp"

#include "logging/log_manager.hpp"
#include "platform/paths.hpp"

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_NO_STDIO
#include <stb/stb_image.h>
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <numbers>

namespace fs = std::filesystem;

namespace tessaro::shell {

namespace {

constexpr double LANCZOS_A = 3.0;

// The value at 0 is the limit of sin(px)/px, given directly because the division would be 0/0.
double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

double lanczos(double x) { return (std::fabs(x) < LANCZOS_A) ? sinc(x) * sinc(x / LANCZOS_A) : 0.0; }

// The weights of every destination position along one axis: on a
// reduction the kernel widens by the scale, so that every source pixel
// counts (as an area filter would).
struct Taps {
  int first = 0;
  std::vector<double> weights;
};

// Reducing 256 to 64 gives scale 4 and support 12: position 0 has its centre at 2 and takes source
// pixels 0 to 14, the lower end cut from -10. Enlarging 32 to 64 gives scale 0.5, but stretch
// stays 1 and support 3. Both sizes must be above zero.
std::vector<Taps> axis_taps(int source, int target) {
  std::vector<Taps> taps(static_cast<std::size_t>(target));
  const double scale = static_cast<double>(source) / target;
  const double stretch = std::max(1.0, scale);
  const double support = LANCZOS_A * stretch;
  for (int d = 0; d < target; ++d) {
    const double centre = (d + 0.5) * scale;
    const int lo = std::max(0, static_cast<int>(std::floor(centre - support)));
    const int hi = std::min(source - 1, static_cast<int>(std::ceil(centre + support)));
    Taps& t = taps[static_cast<std::size_t>(d)];
    t.first = lo;
    double sum = 0.0;
    for (int s = lo; s <= hi; ++s) {
      // Pixel s covers s to s + 1, so its middle, s + 0.5, is what gets measured against the
      // centre.
      const double w = lanczos((s + 0.5 - centre) / stretch);
      t.weights.push_back(w);
      sum += w;
    }
    // Scaled to add up to 1, so a flat colour keeps its value, also at the borders where part of
    // the kernel is cut off.
    if (sum != 0.0)
      for (double& w : t.weights) w /= sum;
  }
  return taps;
}

// The kernel has negative parts, so a sum can leave the byte range: -3.2 becomes 0 and 261 becomes
// 255 instead of wrapping round.
std::uint8_t to_byte(double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

// stb may hand over the PNG in several pieces, so each is appended to the string behind the
// context pointer.
void append_bytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

fs::path base_folder() {
  if (platform::is_packaged()) return platform::resource_dir();
  return fs::path(TESSARO_SOURCE_DIR);
}

}  // namespace

// The first candidate that exists wins. With the error code, a path that cannot be examined counts
// as absent instead of throwing.
std::optional<fs::path> _logo_path(const fs::path& base) {
  const fs::path candidates[] = {fs::path("tessaro") / "static" / "logo.png", fs::path("static") / "logo.png",
                                 fs::path("logo.png")};
  std::error_code ec;
  for (const fs::path& relative : candidates) {
    const fs::path full = base / relative;
    if (fs::exists(full, ec)) return full;
  }
  return std::nullopt;
}

std::optional<fs::path> _logo_path() { return _logo_path(base_folder()); }

std::optional<RgbaImage> load_rgba(const fs::path& file, std::string& error) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    error = "impossibile aprire " + file.string();
    return std::nullopt;
  }
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  int w = 0, h = 0, channels = 0;
  // The final 4 asks for four channels whatever the file holds, so the pixel buffer is always
  // width * height * 4 bytes.
  stbi_uc* data = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()),
                                        &w, &h, &channels, 4);
  if (!data) {
    const char* reason = stbi_failure_reason();
    error = std::string("immagine non leggibile: ") + (reason ? reason : "formato sconosciuto");
    return std::nullopt;
  }
  // The pixels are copied into the vector, so stb's own buffer can be freed straight after.
  RgbaImage image{w, h, std::vector<std::uint8_t>(data, data + static_cast<std::size_t>(w) * h * 4)};
  stbi_image_free(data);
  return image;
}

RgbaImage lanczos_resize(const RgbaImage& source, int width, int height) {
  const int sw = source.width, sh = source.height;
  // Premultiplied, in doubles: one horizontal pass into `mid`, one vertical.
  std::vector<double> pre(static_cast<std::size_t>(sw) * sh * 4);
  // Colour is weighted by alpha so that the hidden colour of transparent pixels does not bleed
  // into the edges. A red of 255 at alpha 51 is stored as 51, since 51 / 255 is 0.2.
  for (std::size_t i = 0; i < pre.size(); i += 4) {
    const double a = source.pixels[i + 3] / 255.0;
    for (int c = 0; c < 3; ++c) pre[i + c] = source.pixels[i + c] * a;
    pre[i + 3] = source.pixels[i + 3];
  }
  const auto xt = axis_taps(sw, width);
  const auto yt = axis_taps(sh, height);
  // Already at the target width but still at the source height; the second pass reduces the rows.
  std::vector<double> mid(static_cast<std::size_t>(width) * sh * 4, 0.0);
  for (int y = 0; y < sh; ++y) {
    for (int x = 0; x < width; ++x) {
      const Taps& t = xt[static_cast<std::size_t>(x)];
      double* out = &mid[(static_cast<std::size_t>(y) * width + x) * 4];
      for (std::size_t k = 0; k < t.weights.size(); ++k) {
        const double* in = &pre[(static_cast<std::size_t>(y) * sw + t.first + static_cast<int>(k)) * 4];
        for (int c = 0; c < 4; ++c) out[c] += in[c] * t.weights[k];
      }
    }
  }
  RgbaImage result{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
  for (int y = 0; y < height; ++y) {
    const Taps& t = yt[static_cast<std::size_t>(y)];
    for (int x = 0; x < width; ++x) {
      double acc[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < t.weights.size(); ++k) {
        const double* in = &mid[(static_cast<std::size_t>(t.first + static_cast<int>(k)) * width + x) * 4];
        for (int c = 0; c < 4; ++c) acc[c] += in[c] * t.weights[k];
      }
      std::uint8_t* out = &result.pixels[(static_cast<std::size_t>(y) * width + x) * 4];
      const double alpha = std::clamp(acc[3], 0.0, 255.0);
      out[3] = to_byte(alpha);
      // Undoes the weighting: a sum of 51 at alpha 51 gives 51 / 0.2 = 255 again. At alpha 0 there
      // is nothing to divide by, so the colour is set to 0.
      for (int c = 0; c < 3; ++c) out[c] = alpha > 0.0 ? to_byte(acc[c] / (alpha / 255.0)) : 0;
    }
  }
  return result;
}

bool write_png(const RgbaImage& image, const fs::path& file) {
  std::string png;
  if (!stbi_write_png_to_func(append_bytes, &png, image.width, image.height, 4, image.pixels.data(), image.width * 4))
    return false;
  std::error_code ec;
  // An error here is not looked at by itself: without the folder the file does not open, and the
  // return value shows it.
  fs::create_directories(file.parent_path(), ec);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(png.data(), static_cast<std::streamsize>(png.size()));
  // Flushed before the test, so a write error still held in the buffer is reported; a file that
  // did not open gives false as well.
  return static_cast<bool>(out.flush());
}

// Always yields an image of the tray size: a missing logo goes straight to the square, an
// unreadable one is logged first.
RgbaImage _default_icon_image_from(const std::optional<fs::path>& logo) {
  if (logo) {
    std::string error;
    if (auto image = load_rgba(*logo, error)) return lanczos_resize(*image, TRAY_ICON_SIZE, TRAY_ICON_SIZE);
    logs().warn("Logo tray non caricato: " + error, {}, 60.0);
  }
  RgbaImage square{TRAY_ICON_SIZE, TRAY_ICON_SIZE, {}};
  square.pixels.reserve(static_cast<std::size_t>(TRAY_ICON_SIZE) * TRAY_ICON_SIZE * 4);
  // One opaque dark grey pixel per turn, with alpha 255.
  for (int i = 0; i < TRAY_ICON_SIZE * TRAY_ICON_SIZE; ++i) square.pixels.insert(square.pixels.end(), {34, 34, 34, 255});
  return square;
}

std::optional<RgbaImage> _default_icon_image() { return _default_icon_image_from(_logo_path()); }

}  // namespace tessaro::shell
