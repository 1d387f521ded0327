// The tray picture: which logo is taken, the grey square where there is
// none, and the Lanczos scaling to 64 x 64.
#include "logging/log_manager.hpp"
#include "shell/tray_image.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>

namespace fs = std::filesystem;
using namespace tessaro;
using namespace tessaro::shell;

namespace {

// Checks the tray picture from finding a logo to saving the result. A path from _logo_path goes to
// _default_icon_image_from, which gives a 64 x 64 RGBA image, and load_rgba supplies the unscaled
// original to compare with. The scaler and the PNG writer are also driven directly with pictures
// built in memory by filled and read through pixel. Tests that need files put them in a Scratch
// folder, which is removed when the object goes out of scope.
struct Scratch {
  fs::path dir;
  Scratch() {
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/tray-image-XXXXXX";
    dir = mkdtemp(name);
  }
  ~Scratch() {
    // The error_code form keeps a failed removal from throwing out of the destructor, which would
    // end the whole test program.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

RgbaImage filled(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  RgbaImage image{w, h, {}};
  for (int i = 0; i < w * h; ++i) image.pixels.insert(image.pixels.end(), {r, g, b, a});
  return image;
}

// Rows are stored top to bottom with four bytes a pixel: (32, 24) in a 64-wide picture starts at
// byte (24 * 64 + 32) * 4 = 6272. The pointer is good only while the image lives and its pixel
// vector is not resized.
const std::uint8_t* pixel(const RgbaImage& image, int x, int y) {
  return &image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 4];
}

TEST(TrayImage, LogoLookupTakesTheFirstOfItsThreePlaces) {
  struct Case {
    std::vector<std::string> present;
    std::string expected;  // empty: none
  };
  // Each of the first three cases drops the place that won before, which proves the order. The
  // last has only near misses: the right folder with an svg, and a logo.png directly under
  // tessaro.
  const Case cases[] = {
      {{"tessaro/static/logo.png", "static/logo.png", "logo.png"}, "tessaro/static/logo.png"},
      {{"static/logo.png", "logo.png"}, "static/logo.png"},
      {{"logo.png"}, "logo.png"},
      {{"static/logo.svg", "tessaro/logo.png"}, ""},
  };
  for (const Case& c : cases) {
    Scratch base;
    for (const auto& file : c.present) {
      fs::create_directories((base.dir / file).parent_path());
      std::ofstream(base.dir / file) << "x";
    }
    auto found = _logo_path(base.dir);
    if (c.expected.empty()) {
      EXPECT_FALSE(found) << *found;
    } else {
      ASSERT_TRUE(found) << c.expected;
      EXPECT_EQ(*found, base.dir / c.expected);
    }
  }
}

TEST(TrayImage, WithoutAReadableLogoTheIconIsTheGreySquare) {
  Scratch scratch;
  const fs::path broken = scratch.dir / "logo.png";
  std::ofstream(broken) << "not a picture";
  // No path at all and a file that cannot be decoded must end in the same picture.
  for (const auto& logo : {std::optional<fs::path>(), std::optional<fs::path>(broken)}) {
    RgbaImage icon = _default_icon_image_from(logo);
    ASSERT_EQ(icon.width, 64);
    ASSERT_EQ(icon.height, 64);
    ASSERT_EQ(icon.pixels.size(), 64u * 64u * 4u);
    for (std::size_t i = 0; i < icon.pixels.size(); i += 4) {
      ASSERT_EQ(icon.pixels[i], 34);
      ASSERT_EQ(icon.pixels[i + 1], 34);
      ASSERT_EQ(icon.pixels[i + 2], 34);
      ASSERT_EQ(icon.pixels[i + 3], 255);
    }
  }
  const std::string history = logs().history(0).dump();
  EXPECT_NE(history.find("Logo tray non caricato"), std::string::npos) << history;
}

TEST(TrayImage, TheShippedLogoScalesTo64WithItsColours) {
  auto logo = _logo_path(fs::path(TESSARO_SOURCE_DIR));
  ASSERT_TRUE(logo) << "static/logo.png is missing";
  std::string error;
  auto source = load_rgba(*logo, error);
  ASSERT_TRUE(source) << error;
  RgbaImage icon = _default_icon_image_from(logo);
  ASSERT_EQ(icon.width, 64);
  ASSERT_EQ(icon.height, 64);
  // The rounded corner stays transparent, the middle keeps the logo's
  // dark background colour.
  EXPECT_LT(pixel(icon, 0, 0)[3], 10);
  // The two points match in proportion: row 24 of 64 is 3/8 of the height, and column 32 of 64 is
  // half the width.
  const std::uint8_t* src_mid = pixel(*source, source->width / 2, source->height * 3 / 8);
  const std::uint8_t* mid = pixel(icon, 32, 24);
  for (int c = 0; c < 4; ++c) EXPECT_NEAR(mid[c], src_mid[c], 12) << "channel " << c;
}

TEST(TrayImage, LanczosKeepsFlatAreasAndDoesNotBleedTransparentColour) {
  // A flat picture stays exactly flat at any scale.
  for (auto [w, h] : {std::pair{256, 256}, std::pair{37, 91}, std::pair{16, 16}}) {
    RgbaImage flat = lanczos_resize(filled(w, h, 200, 100, 50, 255), 64, 64);
    for (std::size_t i = 0; i < flat.pixels.size(); i += 4) {
      ASSERT_EQ(flat.pixels[i], 200);
      ASSERT_EQ(flat.pixels[i + 1], 100);
      ASSERT_EQ(flat.pixels[i + 2], 50);
      ASSERT_EQ(flat.pixels[i + 3], 255);
    }
  }
  // Opaque blue beside fully transparent red: the blue edge must not turn
  // purple (colours are weighted by their alpha).
  RgbaImage half = filled(128, 128, 255, 0, 0, 0);
  for (int y = 0; y < 128; ++y)
    for (int x = 64; x < 128; ++x) {
      std::uint8_t* p = &half.pixels[(static_cast<std::size_t>(y) * 128 + x) * 4];
      p[0] = 0, p[1] = 0, p[2] = 255, p[3] = 255;
    }
  RgbaImage scaled = lanczos_resize(half, 64, 64);
  // The edge at column 64 of 128 lands at column 32 of 64. Starting at 30 takes in the columns
  // just left of it, where the filter mixes both halves.
  for (int x = 30; x < 64; ++x) {
    const std::uint8_t* p = pixel(scaled, x, 32);
    // A pixel with zero alpha shows no colour, so its colour bytes are not judged.
    if (p[3] == 0) continue;
    EXPECT_LE(p[0], 2) << "red bled in at x=" << x;
    EXPECT_GE(p[2], 250) << "x=" << x;
  }
  // Reducing a one-pixel checkerboard averages it, as a proper low-pass
  // filter does (a nearest-pixel pick would give black or white).
  RgbaImage checker{256, 256, {}};
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x) {
      const std::uint8_t v = ((x + y) % 2) ? 255 : 0;
      checker.pixels.insert(checker.pixels.end(), {v, v, v, 255});
    }
  RgbaImage grey = lanczos_resize(checker, 64, 64);
  // The mean of 0 and 255 is 127.5. The second point lies near the left and bottom borders, where
  // part of the filter's reach falls outside the picture.
  EXPECT_NEAR(pixel(grey, 32, 32)[0], 128, 3);
  EXPECT_NEAR(pixel(grey, 5, 60)[0], 128, 3);
}

TEST(TrayImage, WrittenPngReadsBackTheSame) {
  Scratch scratch;
  RgbaImage image = lanczos_resize(filled(10, 10, 1, 2, 3, 4), 64, 64);
  // One odd pixel makes a shifted or reordered result visible. With an alpha of only 4, a red of
  // 250 would also be lost if colours were stored multiplied by alpha.
  image.pixels[0] = 250;
  // The tray folder does not exist yet, so the write succeeds only if write_png creates it.
  ASSERT_TRUE(write_png(image, scratch.dir / "tray" / "icon.png"));
  std::string error;
  auto back = load_rgba(scratch.dir / "tray" / "icon.png", error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(back->width, 64);
  EXPECT_EQ(back->pixels, image.pixels);
}

}  // namespace
