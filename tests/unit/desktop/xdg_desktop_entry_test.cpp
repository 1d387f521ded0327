// Linux's autostart entry and launcher: the Exec quoting of the program's
// path, and the files written, kept and removed under HOME.
#include "platform/paths.hpp"
#include "platform/posix/xdg_desktop_entry.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;
using namespace tessaro::platform;

namespace {

std::string read_all(const fs::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A HOME of the test's own for the length of one test.
struct ScratchHome {
  fs::path dir;
  std::string saved;
  ScratchHome() {
    char name[] = "/tmp/xdg-home-XXXXXX";
    dir = mkdtemp(name);
    if (const char* home = std::getenv("HOME")) saved = home;
    setenv("HOME", dir.c_str(), 1);
  }
  ~ScratchHome() {
    setenv("HOME", saved.c_str(), 1);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

TEST(XdgDesktopEntry, ExecArgumentQuotesAndEscapesAsTheFormatAsks) {
  struct Case {
    std::string path, exec;
  };
  const Case cases[] = {
      {"/opt/tessaro/tessaro", "/opt/tessaro/tessaro"},
      {"/home/anna/Programmi vari/tessaro", "\"/home/anna/Programmi vari/tessaro\""},
      // Inside quotes '"', '`', '$' and '\' take a backslash; then the
      // string escape doubles every backslash once more.
      {"/srv/a$b/t", "\"/srv/a\\\\$b/t\""},
      {"/srv/say\"hi\"/t", "\"/srv/say\\\\\"hi\\\\\"/t\""},
      {"/srv/back\\slash/t", "\"/srv/back\\\\\\\\slash/t\""},
      {"/srv/100%/t", "/srv/100%%/t"},
      {"/srv/l'uomo/t", "\"/srv/l'uomo/t\""},
  };
  for (const Case& c : cases) EXPECT_EQ(xdg::exec_argument(c.path), c.exec) << c.path;
}

TEST(XdgDesktopEntry, AutostartFollowsTheSettingAndTheProgram) {
  ScratchHome home;
  const fs::path entry = home.dir / ".config" / "autostart" / "tessaro.desktop";
  ASSERT_EQ(xdg::autostart_entry_path(), entry);
  std::string error;

  EXPECT_EQ(xdg::set_autostart(false, error), RunAtBootResult::unchanged) << "nothing to remove";
  EXPECT_FALSE(fs::exists(entry));

  EXPECT_EQ(xdg::set_autostart(true, error), RunAtBootResult::changed) << error;
  const std::string text = read_all(entry);
  EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Type=Application\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Name=Tessaro\n"), std::string::npos) << text;
  // The program itself, with no options: a start at login takes the
  // window front end and the settings' start-up display.
  EXPECT_NE(text.find("Exec=" + xdg::exec_argument(executable_path().string()) + "\n"), std::string::npos) << text;
  EXPECT_EQ(set_run_at_boot(true, error), RunAtBootResult::unchanged) << "the same entry is left alone";

  // An entry of a program that has moved is brought up to date.
  std::ofstream(entry) << "[Desktop Entry]\nExec=/old/place/tessaro\n";
  EXPECT_EQ(xdg::set_autostart(true, error), RunAtBootResult::changed);
  EXPECT_EQ(read_all(entry), text);

  EXPECT_EQ(set_run_at_boot(false, error), RunAtBootResult::changed);
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(fs::exists(entry.string() + ".new"));
}

TEST(XdgDesktopEntry, LauncherCarriesTheIconAndIsWrittenOnlyWhenItDiffers) {
  ScratchHome home;
  const fs::path launcher = home.dir / ".local" / "share" / "applications" / "tessaro.desktop";
  ASSERT_EQ(xdg::launcher_path(), launcher);
  std::string error;
  const fs::path icon = "/opt/tessaro/static/logo.png";
  EXPECT_TRUE(xdg::refresh_launcher(icon, error)) << error;
  EXPECT_NE(read_all(launcher).find("Icon=/opt/tessaro/static/logo.png\n"), std::string::npos) << read_all(launcher);
  EXPECT_FALSE(xdg::refresh_launcher(icon, error));
  EXPECT_TRUE(error.empty()) << error;
  EXPECT_TRUE(xdg::refresh_launcher(std::nullopt, error)) << "a changed icon rewrites it";
  EXPECT_EQ(read_all(launcher).find("Icon="), std::string::npos);
}

}  // namespace
