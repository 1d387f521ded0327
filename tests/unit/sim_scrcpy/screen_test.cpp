// The simulated screen proves which phone it is and that input arrived:
// serial and clock on top, touch markers for at least 3 s, lock screen, black when asleep.
#include "screen/screen_renderer.hpp"
#include "screen/screenshot.hpp"
#include "test_phone.hpp"

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#include <stb/stb_image.h>

#include <gtest/gtest.h>

namespace tessaro::sim {
namespace {

using test_support::TempPhone;

// The upper bounds are exclusive and one matching pixel is enough, so a false result proves that
// the colour is absent from the whole region. An empty region gives false.
bool region_has(const Picture& pic, int x0, int y0, int x1, int y1, Rgb color) {
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            if (pic.at(x, y) == color) return true;
    return false;
}

// Compares full rows, y1 excluded. The width comes from a alone, so b must be at least as wide;
// the tests here render both pictures at 272x600.
bool same_region(const Picture& a, const Picture& b, int y0, int y1) {
    for (int y = y0; y < y1; ++y)
        for (int x = 0; x < a.width(); ++x)
            if (!(a.at(x, y) == b.at(x, y))) return false;
    return true;
}

TEST(Screen, TheTopQuarterTellsPhonesApart) {
    TempPhone a("emulator-5554"), b("emulator-5556");
    // Both snapshots carry frame number 7, so the counter cannot be what makes the two pictures
    // differ.
    auto shot_a = snapshot_screen(*a, monotonic_ns(), 7);
    auto shot_b = snapshot_screen(*b, monotonic_ns(), 7);
    shot_b.clock = shot_a.clock;  // same moment, only the serial differs
    const Picture pa = render_screen(shot_a, 272, 600), pb = render_screen(shot_b, 272, 600);
    EXPECT_FALSE(same_region(pa, pb, 0, 150));
    // Row 150 is a quarter of 600. Below it the pictures must match exactly, so the serial may
    // change nothing outside the top quarter.
    EXPECT_TRUE(same_region(pa, pb, 150, 600));
    // The frame counter changes the picture from one frame to the next.
    auto later = shot_a;
    later.frame_number = 8;
    EXPECT_FALSE(same_region(pa, render_screen(later, 272, 600), 0, 150));
}

TEST(Screen, TouchMarkersStayForAtLeastThreeSeconds) {
    TempPhone phone;
    phone->apply_touch(0, 540, 1800);  // physical coordinates on 1080x2400
    // Stops the test here if no marker was recorded, because back() on an empty container is
    // undefined.
    ASSERT_FALSE(phone->touch_markers.empty());
    // Ages count from the marker's own timestamp, so the test needs no sleeping and does not
    // depend on how fast it runs.
    const std::int64_t touched = phone->touch_markers.back().monotonic_ns;
    struct Case {
        std::int64_t age_ns;
        bool visible;
    };
    // 3.2 s lies just past the promised minimum and 30 s far beyond it; the exact moment of expiry
    // in between is left open.
    for (const Case c : {Case{0, true}, Case{3'200'000'000, true}, Case{30'000'000'000, false}}) {
        SCOPED_TRACE(c.age_ns);
        const Picture pic = render_screen(snapshot_screen(*phone, touched + c.age_ns, 0), 272, 600);
        // 540,1800 of 1080x2400 lands at 136,450 of 272x600.
        EXPECT_EQ(pic.at(136, 450) == MARKER_COLOR, c.visible);
        // Searches the whole lower half, so an expired marker must leave no pixel behind there,
        // not just vacate its centre.
        EXPECT_EQ(region_has(pic, 0, 300, 272, 600, MARKER_COLOR), c.visible);
    }
}

TEST(Screen, TypedTextShowsNearTheBottom) {
    TempPhone phone;
    auto before = snapshot_screen(*phone, monotonic_ns(), 1);
    phone->apply_text("hello 42");
    auto after = snapshot_screen(*phone, monotonic_ns(), 1);
    // Without the same clock, a second passing between the snapshots could change the header and
    // break the comparison of rows 0 to 469.
    after.clock = before.clock;
    EXPECT_EQ(after.typed_tail, "hello 42");
    const Picture a = render_screen(before, 272, 600), b = render_screen(after, 272, 600);
    EXPECT_TRUE(same_region(a, b, 0, 470));
    EXPECT_FALSE(same_region(a, b, 470, 530));
    // Only the end of a long text fits.
    phone->apply_text(" and much more text than fits");
    // The second text is appended to the first, making 37 characters, of which the last 16 remain.
    // The cut counts characters, not words: it falls inside "more".
    EXPECT_EQ(snapshot_screen(*phone, monotonic_ns(), 1).typed_tail, "e text than fits");
}

TEST(Screen, LockScreenAndSleep) {
    TempPhone locked("emulator-5558", 720, 1600, "1234");
    ASSERT_TRUE(locked->showing_lockscreen());
    const Picture lock = render_screen(snapshot_screen(*locked, monotonic_ns(), 0), 272, 600);
    EXPECT_EQ(lock.at(4, 590), LOCK_BACKGROUND);

    locked->apply_key(223);  // KEYCODE_SLEEP
    const Picture dark = render_screen(snapshot_screen(*locked, monotonic_ns(), 0), 272, 600);
    EXPECT_FALSE(region_has(dark, 0, 0, 272, 600, SCREEN_BACKGROUND));
    EXPECT_FALSE(region_has(dark, 0, 0, 272, 600, HEADER_BACKGROUND));
    // Samples a grid of 17 rows by 21 columns. ASSERT ends the test at the first pixel that is not
    // black instead of reporting hundreds.
    for (int y = 0; y < 600; y += 37)
        for (int x = 0; x < 272; x += 13) ASSERT_EQ(dark.at(x, y), (Rgb{0, 0, 0}));
}

TEST(Screen, ScreencapIsAPngOfTheDisplay) {
    TempPhone phone("emulator-5560", 720, 1600);
    // One touch serves both passes of the loop. Its position is in portrait coordinates, so the
    // pixel checks below run for rotation 0 only.
    phone->apply_touch(0, 360, 1200);
    struct Case {
        int rotation, want_w, want_h;
    };
    for (const Case c : {Case{0, 720, 1600}, Case{1, 1600, 720}}) {
        SCOPED_TRACE(c.rotation);
        phone->screen.rotation = c.rotation;
        const std::string png = render_screen_png(*phone);
        ASSERT_GT(png.size(), 8u);
        EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
        int w = 0, h = 0, n = 0;
        // The final 3 makes stb deliver three bytes per pixel whatever the file holds, which the
        // offsets below rely on; n receives the file's own channel count.
        unsigned char* pixels = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(png.data()),
                                                      static_cast<int>(png.size()), &w, &h, &n, 3);
        ASSERT_NE(pixels, nullptr);
        EXPECT_EQ(w, c.want_w);
        EXPECT_EQ(h, c.want_h);
        if (c.rotation == 0) {
            // Rows are stored one after another without padding: row 1200, column 360 at width 720
            // is pixel 864360, so byte 2593080.
            const unsigned char* p = pixels + (static_cast<std::size_t>(1200) * w + 360) * 3;
            EXPECT_EQ((Rgb{p[0], p[1], p[2]}), MARKER_COLOR);  // the touch shows in the screenshot
            const unsigned char* bg = pixels + (static_cast<std::size_t>(h - 2) * w + 2) * 3;
            EXPECT_EQ((Rgb{bg[0], bg[1], bg[2]}), SCREEN_BACKGROUND);
        }
        // The checks since the load are EXPECTs, which carry on after a failure, so the buffer is
        // released in any case.
        stbi_image_free(pixels);
    }
}

}  // namespace
}  // namespace tessaro::sim
