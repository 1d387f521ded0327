// Which request paths the static folder serves, and as what.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "web/static_files.hpp"

namespace tessaro::web {
namespace {
namespace fs = std::filesystem;

// A temporary folder holding a static/ folder with a few files, a secret
// beside it and symlinks pointing in and out.
class StaticFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random number keeps runs at the same time from sharing a folder.
    base_ = fs::temp_directory_path() / ("tessaro-static-" + std::to_string(std::random_device{}()));
    root_ = base_ / "static";
    fs::create_directories(root_ / "js");
    // Its path begins with the whole path of static, so a plain string prefix check would wrongly
    // count it as inside.
    fs::create_directories(base_ / "static2");
    write(root_ / "index.html", "<h1>ciao</h1>");
    write(root_ / "js" / "app.js", "console.log(1)");
    write(root_ / "two words.css", "body{}");
    // The character is stored as the UTF-8 bytes C3 A8, which the encoded request caff%C3%A8.css
    // must decode to.
    write(root_ / fs::path(u8"caff\u00e8.css"), "body{}");
    write(base_ / "secret.txt", "segreto");
    write(base_ / "static2" / "x.txt", "sibling");
    fs::create_symlink(base_ / "secret.txt", root_ / "leak.txt");
    fs::create_directory_symlink(base_, root_ / "up");
    fs::create_symlink(root_ / "index.html", root_ / "alias.html");
  }
  void TearDown() override {
    // The error_code overload does not throw, so a failed cleanup does not fail the test.
    // remove_all deletes the symlinks themselves and does not follow them, which matters because
    // "up" points back to base_.
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  // The temporary stream is closed at the end of the statement, so the file is complete on return.
  // The parent folder must already exist.
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

  fs::path base_, root_;
};

TEST_F(StaticFolder, RequestPathsNeverLeaveTheFolder) {
  struct Case {
    std::string raw;
    std::string served;  // empty: refused
  };
  // Paths are given as they come in a request, still percent-encoded. The case with a real NUL
  // passes its length, 10 + 1 + 4 = 15, because a string built from the bare literal would end at
  // the NUL.
  const std::vector<Case> cases = {
      {"index.html", "index.html"},
      {"js/app.js", "js/app.js"},
      {"two%20words.css", "two words.css"},
      {"caff%C3%A8.css", "caff\xC3\xA8.css"},
      {"alias.html", "index.html"},  // a link that stays inside is fine
      {"../secret.txt", ""},
      {"js/../../secret.txt", ""},
      {"js/../index.html", ""},  // dot segments are refused outright
      {"./index.html", ""},
      {"%2e%2e/secret.txt", ""},
      {"%2E%2E%2Fsecret.txt", ""},
      {"..%2fsecret.txt", ""},
      {"..%5csecret.txt", ""},
      {"..\\secret.txt", ""},
      {"index.html%00.png", ""},
      {std::string("index.html\0.png", 15), ""},
      {"/etc/passwd", ""},
      {"%2fetc/passwd", ""},
      {"C:/Windows/win.ini", ""},
      {"js//app.js", ""},
      {"", ""},
      {"%", ""},
      {"leak.txt", ""},         // a symlink to a file outside
      {"up/secret.txt", ""},    // a symlinked folder outside
      {"../static2/x.txt", ""}, // a sibling whose name starts the same
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto resolved = resolve_static_path(root_, c.raw);
    if (c.served.empty()) {
      EXPECT_FALSE(resolved) << *resolved;
    } else {
      ASSERT_TRUE(resolved);
      // The result is compared in canonical form, with symlinks resolved. So alias.html is
      // expected as index.html, and a temporary folder that is itself reached through a link does
      // not upset the comparison.
      EXPECT_EQ(*resolved, fs::weakly_canonical(root_ / c.served));
    }
  }
}

TEST_F(StaticFolder, ServesFilesWithTheirTypeAnd404Otherwise) {
  auto js = serve_static_file(root_, "js/app.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.body, "console.log(1)");
  EXPECT_EQ(js.content_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(js.headers.find("Cache-Control")->second, "no-cache");

  // A missing file, a folder, a path that climbs out and a link to the outside all get the same
  // 404, so the status does not tell them apart.
  for (const char* raw : {"missing.js", "js", "../secret.txt", "leak.txt"}) {
    auto res = serve_static_file(root_, raw);
    EXPECT_EQ(res.status, 404) << raw;
    // Checks the body too: a 404 must not carry the secret file's text.
    EXPECT_EQ(res.body.find("segreto"), std::string::npos);
  }
}

TEST(ContentTypeTest, ByExtension) {
  struct Case {
    std::string file, type;
  };
  // Upper case counts as lower case (logo.PNG), only the last extension decides (app.js.map is
  // JSON), and an unknown or absent extension falls back to application/octet-stream.
  const std::vector<Case> cases = {
      {"index.html", "text/html; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"worker.mjs", "text/javascript; charset=utf-8"},
      {"style.css", "text/css; charset=utf-8"},
      {"logo.PNG", "image/png"},
      {"icon.svg", "image/svg+xml"},
      {"favicon.ico", "image/x-icon"},
      {"data.json", "application/json"},
      {"app.js.map", "application/json"},
      {"decoder.wasm", "application/wasm"},
      {"font.woff2", "font/woff2"},
      {"archive.bin", "application/octet-stream"},
      {"README", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.file), c.type) << c.file;
}

}  // namespace
}  // namespace tessaro::web
