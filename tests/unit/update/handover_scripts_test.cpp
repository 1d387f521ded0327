// The hand-over scripts, line by line against the texts they must have.
#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>

#include "temp_dir.hpp"
#include "update/handover_scripts.hpp"

namespace tessaro::update {
namespace {

using Lines = std::vector<std::string>;

// Compares the generated scripts at two levels. The functions that return lines are checked as
// plain text, without touching the disk; then the writers run in a TempDir and their files are
// read back byte for byte. The file tests take their expected text from the line functions, so
// what they add is the file name, the line endings and the mode. The last test passes unsuitable
// paths and arguments to both writers and checks that no script is left on disk. The installer
// path holds a letter beyond ASCII and the program path a space.
const std::string INSTALLER = R"(C:\Users\Nicolò\AppData\Local\Temp\Tessaro_0.1.110_setup.exe)";
const std::string PROGRAM = R"(C:\Program Files\Tessaro\Tessaro.exe)";

Lines head_lines(std::optional<int> pid) {
  Lines lines{"@echo off", "title Tessaro Updater"};
  // The kill by process id comes before the one by image name and is left out when no id is known,
  // so the remaining lines move up by one.
  if (pid) lines.push_back("taskkill /F /T /PID " + std::to_string(*pid) + " 2>nul");
  // The loop relies on find setting errorlevel to 0 while Tessaro.exe is still listed: ping then
  // passes about a second and the check repeats. The script goes on once the name is gone, since
  // Windows does not let a running executable be overwritten.
  for (const char* line : {"taskkill /F /T /IM Tessaro.exe 2>nul", ":wait",
                           "tasklist /FI \"IMAGENAME eq Tessaro.exe\" 2>nul | find /I \"Tessaro.exe\" >nul",
                           "if %errorlevel%==0 (", "    ping -n 2 127.0.0.1 >nul", "    goto wait", ")"}) {
    lines.push_back(line);
  }
  return lines;
}

Lines with(Lines lines, const Lines& more) {
  lines.insert(lines.end(), more.begin(), more.end());
  return lines;
}

TEST(WindowsBat, LinesForEachKindOfHandOver) {
  const std::string del_installer = "del /F /Q \"" + INSTALLER + "\" 2>nul";
  // %~f0 expands to the full path of the batch file itself. This line has to be the last, because
  // cmd reads a batch file from disk while running it.
  const std::string del_self = "del /F /Q \"%~f0\" 2>nul";
  struct Case {
    const char* name;
    Lines args;
    std::optional<std::string> restart;
    std::optional<int> pid;
    Lines expected;
  };
  // Arguments and restart path together choose the form. With arguments the installer is run and
  // PROGRAM started afterwards; with none and a different restart path it is copied over that
  // path; with no restart path, or one equal to the installer, it is run and nothing is restarted.
  const Case cases[] = {
      {"installed, old pid known",
       {"/VERYSILENT", "/NORESTART"},
       PROGRAM,
       4242,
       with(head_lines(4242), {"start /wait \"\" \"" + INSTALLER + "\" /VERYSILENT /NORESTART",
                               "start \"\" \"" + PROGRAM + "\"", del_installer, del_self})},
      {"installed, no old pid",
       {"/VERYSILENT"},
       PROGRAM,
       std::nullopt,
       with(head_lines(std::nullopt), {"start /wait \"\" \"" + INSTALLER + "\" /VERYSILENT",
                                       "start \"\" \"" + PROGRAM + "\"", del_installer, del_self})},
      {"portable: copied over the running executable",
       {},
       PROGRAM,
       7,
       with(head_lines(7), {"copy /Y \"" + INSTALLER + "\" \"" + PROGRAM + "\" >nul", "start \"\" \"" + PROGRAM + "\"",
                            del_installer, del_self})},
      {"not packaged: run, no restart, a trailing space without arguments",
       {},
       std::nullopt,
       7,
       with(head_lines(7), {"start /wait \"\" \"" + INSTALLER + "\" ", del_installer, del_self})},
      {"restart path equal to the installer: no copy, no restart",
       {},
       INSTALLER,
       std::nullopt,
       with(head_lines(std::nullopt), {"start /wait \"\" \"" + INSTALLER + "\" ", del_installer, del_self})},
  };
  for (const auto& c : cases) {
    const Lines got = windows_bat_lines(INSTALLER, c.args, c.restart, c.pid);
    // The loop below indexes both lists, so a difference in length has to end the test first.
    ASSERT_EQ(got.size(), c.expected.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], c.expected[i]) << c.name << ", line " << i + 1;
  }
}

TEST(WindowsVbs, StartsTheBatchFileHiddenWithoutWaiting) {
  // Doubled quotes are VBScript's way to write one quote inside a string. The 0 hides the window
  // and False makes Run return at once.
  EXPECT_EQ(windows_vbs_line(R"(C:\Temp\tessaro_update.bat)"),
            R"(CreateObject("Wscript.Shell").Run "cmd /c call ""C:\Temp\tessaro_update.bat""", 0, False)");
}

TEST(WindowsScripts, AreWrittenWithCrLf) {
  test_support::TempDir dir;
  std::string error;
  auto bat = _make_windows_bat(dir.path(), INSTALLER, {}, PROGRAM, 1, error);
  ASSERT_TRUE(bat) << error;
  EXPECT_EQ(test_support::read_text(*bat), join_lines(windows_bat_lines(INSTALLER, {}, PROGRAM, 1), "\r\n"));
  EXPECT_EQ(bat->filename(), "tessaro_update.bat");
  auto vbs = _make_windows_vbs(dir.path(), *bat, error);
  ASSERT_TRUE(vbs) << error;
  EXPECT_EQ(test_support::read_text(*vbs), windows_vbs_line(bat->string()) + "\r\n");
}

TEST(LinuxSh, WaitsForTheOldProgramThenInstallsAndBecomesTheNewOne) {
  const std::string installer = "/tmp/r/Tessaro_0.1.110_setup-ab.sh";
  EXPECT_EQ(linux_sh_lines(installer, "/opt/tessaro/tessaro", 4242),
            (Lines{"#!/bin/bash",
                   "for ((i = 0; i < 300; i++)); do",
                   "    kill -0 4242 2>/dev/null || break",
                   "    [[ \"$(< /proc/4242/stat)\" == *\") Z \"* ]] 2>/dev/null && break",
                   "    sleep 0.1",
                   "done",
                   "kill -9 4242 2>/dev/null",
                   "bash \"/tmp/r/Tessaro_0.1.110_setup-ab.sh\"",
                   "rm -f \"/tmp/r/Tessaro_0.1.110_setup-ab.sh\" \"/tmp/r/Tessaro_0.1.110_setup-ab.sh.json\"",
                   "rm -f \"$0\"",
                   "exec \"/opt/tessaro/tessaro\" </dev/null >/dev/null 2>&1"}));
  // Without a pid nothing is waited for; without a restart path (or the
  // installer's own) nothing is started.
  for (const auto& none : {std::optional<std::string>{}, std::optional<std::string>{installer}}) {
    EXPECT_EQ(linux_sh_lines(installer, none, std::nullopt),
              (Lines{"#!/bin/bash", "bash \"/tmp/r/Tessaro_0.1.110_setup-ab.sh\"",
                     "rm -f \"/tmp/r/Tessaro_0.1.110_setup-ab.sh\" \"/tmp/r/Tessaro_0.1.110_setup-ab.sh.json\"",
                     "rm -f \"$0\""}));
  }
}

TEST(LinuxSh, IsANewFileUnderARandomNameAndNeverWritesThroughALink) {
  test_support::TempDir dir;
  const auto victim = dir.path() / "victim";
  std::ofstream(victim) << "untouched";
  // A link at the old fixed name is left alone.
  std::filesystem::create_symlink(victim, dir.path() / "tessaro_update.sh");
  std::string error;
  auto first = _make_linux_sh(dir.path(), "/tmp/i.sh", std::nullopt, 7, error);
  auto second = _make_linux_sh(dir.path(), "/tmp/i.sh", std::nullopt, 7, error);
  ASSERT_TRUE(first && second) << error;
  EXPECT_NE(*first, *second);
  EXPECT_EQ(first->filename().string().rfind("tessaro_update-", 0), 0u) << *first;
  EXPECT_EQ(test_support::read_text(*first), join_lines(linux_sh_lines("/tmp/i.sh", std::nullopt, 7), "\n"));
  EXPECT_EQ(test_support::read_text(victim), "untouched");
  struct stat st {};
  ASSERT_EQ(lstat(first->c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0077, 0u) << "only the owner reads the script";
}

TEST(HandOverScripts, RefusePathsTheirQuotesDoNotProtect) {
  test_support::TempDir dir;
  std::string error;
  for (const char* path : {"/tmp/a\"b.sh", "/tmp/$(reboot).sh", "/tmp/`x`.sh", "/tmp/a\\b", "/tmp/a\nb", ""}) {
    EXPECT_FALSE(_make_linux_sh(dir.path(), path, std::nullopt, 1, error)) << path;
    EXPECT_FALSE(_make_linux_sh(dir.path(), "/tmp/ok.sh", std::string(path), 1, error)) << path;
  }
  for (const char* path : {"C:\\a\"b.exe", "C:\\%TEMP%\\x.exe", "C:\\a\r\nb.exe"}) {
    EXPECT_FALSE(_make_windows_bat(dir.path(), path, {}, std::nullopt, 1, error)) << path;
    EXPECT_FALSE(_make_windows_bat(dir.path(), INSTALLER, {}, std::string(path), 1, error)) << path;
  }
  EXPECT_FALSE(_make_windows_bat(dir.path(), INSTALLER, {"/DIR=%APPDATA%"}, PROGRAM, 1, error));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "a refused script leaves no file";
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "tessaro_update.bat"));
  // Spaces, parentheses and letters beyond ASCII are fine inside the quotes.
  EXPECT_TRUE(_make_linux_sh(dir.path(), "/home/Nicolò (x)/i.sh", "/opt/My App/tessaro", 1, error)) << error;
}

}  // namespace
}  // namespace tessaro::update
