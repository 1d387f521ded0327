// Choice of the adb executable, with fake adb scripts in a temporary folder
// and PATH pointed at folders the test controls.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "config/adb_discovery.hpp"
#include "test_support.hpp"

namespace tessaro::config {
namespace {

using test::write_script;
using test::write_text;
namespace fs = std::filesystem;

// Checks how an adb executable is chosen: whether a candidate starts, where a bundled copy is
// looked up, which running copy is picked from a list, and how a configured value is resolved.
// Each test begins with HOME and PATH pointing at places inside its own temporary folder that hold
// nothing yet, so an adb installed on the machine cannot answer for a fake one. The tests then
// write scripts or plain files there, set PATH again where the lookup needs it, and compare the
// result.
class AdbDiscovery : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("HOME", (tmp.path() / "home").string());
    env.set("PATH", (tmp.path() / "empty-path").string());
  }
  fs::path at(const std::string& relative) const { return tmp.path() / relative; }

  // Members are destroyed in reverse order, so env puts the variables back before the folder they
  // point into goes away.
  test::TempDir tmp;
  test::ScopedEnv env;
};

TEST_F(AdbDiscovery, StartTestCountsAnyFinishedRunAsWorking) {
  struct Case {
    const char* name;
    std::string path;
    bool works;
  };
  // The scripts are written while this table is built. The chatty one sends about 109 kB to each
  // output stream, more than a pipe usually holds, so a caller that left the output unread could
  // block it until the limit and take it for hanging.
  const std::vector<Case> cases = {
      {"exits 0", write_script(at("ok/adb"), "exit 0").string(), true},
      {"exits 3", write_script(at("three/adb"), "exit 3").string(), true},
      {"prints a lot", write_script(at("chatty/adb"), "seq 1 20000; seq 1 20000 >&2").string(), true},
      {"hangs", write_script(at("hang/adb"), "exec sleep 10").string(), false},
      {"not executable", write_script(at("noexec/adb"), "exit 0", false).string(), false},
      {"missing file", at("missing/adb").string(), false},
      {"empty path", "", false},
  };
  // 1500 ms is ample for a quick script and far below the 10 s sleep. With exec the sleep replaces
  // the shell, so it is the started process itself and not a child of it.
  for (const auto& c : cases)
    EXPECT_EQ(adb_executable_works(c.path, std::chrono::milliseconds(1500)), c.works) << c.name;
}

TEST_F(AdbDiscovery, StartTestPassesTheVersionArgument) {
  // Only "adb version" finishes; anything else would hang past the limit.
  const auto adb = write_script(at("strict/adb"), R"([ "$#" = 1 ] && [ "$1" = version ] && exit 0; exec sleep 10)");
  EXPECT_TRUE(adb_executable_works(adb.string(), std::chrono::milliseconds(3000)));
}

TEST_F(AdbDiscovery, BundledLookupTakesTheFirstPlaceThatHoldsAnAdb) {
  const auto packaged = at("pkg");
  const auto root = at("root");
  const auto on_path = at("bin");
  struct Case {
    const char* name;
    bool packaged_copy, path_copy, root_copy, is_packaged;
    std::string expected;
  };
  // The second row has all three copies on disk and differs from the first only in is_packaged.
  // With no copy at all the answer is the bare name, not an empty string.
  const std::vector<Case> cases = {
      {"packaged copy wins", true, true, true, true, (packaged / "tools" / "adb").string()},
      {"packaged copy ignored when not packaged", true, true, true, false, (on_path / "adb").string()},
      {"search path before the root", false, true, true, true, (on_path / "adb").string()},
      {"installation root", false, false, true, true, (root / "tools" / "adb").string()},
      {"nothing anywhere", false, false, false, true, "adb"},
  };
  for (const auto& c : cases) {
    // All three places are cleared so that a copy from the previous row cannot win in the next.
    fs::remove_all(packaged);
    fs::remove_all(root);
    fs::remove_all(on_path);
    fs::create_directories(on_path);
    if (c.packaged_copy) write_script(packaged / "tools" / "adb", "exit 0");
    if (c.path_copy) write_script(on_path / "adb", "exit 0");
    if (c.root_copy) write_script(root / "tools" / "adb", "exit 0");
    env.set("PATH", on_path.string());
    AdbSearchPlaces places;
    // Left at its default for an unpackaged run, which is why the second row passes over a copy
    // that does exist.
    if (c.is_packaged) places.packaged_resources = packaged;
    places.install_root = root;
    EXPECT_EQ(find_bundled_adb_in(places), c.expected) << c.name;
  }
}

TEST_F(AdbDiscovery, RunningAdbIsNeverLookedForOffWindows) {
  write_script(at("bin/adb"), "exit 0");
  env.set("PATH", at("bin").string());
  EXPECT_EQ(find_running_adb(), "");
  EXPECT_EQ(find_running_adb(at("bin/adb").string()), "");
}

TEST_F(AdbDiscovery, RunningAdbSkipsTheExcludedCopyAndTemporaryOnes) {
  const auto chosen = at("sdk/platform-tools/adb.exe");
  const auto other = at("tools/ADB.EXE");
  const auto temp = at("temp");
  const auto in_temp = temp / "installer" / "adb.exe";
  // Empty files are enough, because a line only has to name an existing file and nothing here
  // could be started.
  for (const auto& p : {chosen, other, in_temp}) write_text(p, "");
  // The excluded path reaches the same file through a link.
  fs::create_directory_symlink(at("sdk"), at("sdk-link"));
  const std::string excluded = (at("sdk-link") / "platform-tools" / "adb.exe").string();

  // With the exclusion, the blank line, the chosen copy, the one under temp and the two paths that
  // were not created are passed over. The ADB.EXE line is then taken, stripped of its blanks and
  // carriage return.
  const std::vector<std::string> lines = {
      "",
      "  " + chosen.string() + "\r",
      in_temp.string(),
      at("gone/adb.exe").string(),
      at("tools/adb-helper.txt").string(),
      "   " + other.string() + "  \r",
      chosen.string(),
  };
  EXPECT_EQ(select_running_adb(lines, excluded, temp), other.string());
  // Without an exclusion the first existing line is taken, as printed.
  EXPECT_EQ(select_running_adb(lines, "", temp), chosen.string());
  // A folder that merely shares the temporary folder's name prefix is not under it.
  write_text(at("temporary/adb.exe"), "");
  EXPECT_EQ(select_running_adb({at("temporary/adb.exe").string()}, "", temp), at("temporary/adb.exe").string());
  // Both candidates are ruled out, one by its folder and one by the exclusion, and the result is
  // empty, not a second-best choice.
  EXPECT_EQ(select_running_adb({in_temp.string(), chosen.string()}, chosen.string(), temp), "");
}

TEST_F(AdbDiscovery, RunningAdbInAFolderBeyondAsciiIsTakenAsPrintedWithoutAByteOrderMark) {
  const auto chosen = at("Nicol\xc3\xb2 \xc5\x81ukasz/adb.exe");
  write_text(chosen, "");
  EXPECT_EQ(select_running_adb({"\xEF\xBB\xBF" + chosen.string() + "\r"}, "", at("temp")), chosen.string());
}

TEST_F(AdbDiscovery, ConfiguredAdbIsResolvedOnThePathOrAsAFile) {
  write_script(at("bin/adb"), "exit 0");
  write_script(at("hang/adb"), "exec sleep 10");
  env.set("PATH", at("bin").string());
  struct Case {
    std::string configured;
    std::optional<fs::path> expected;
  };
  // A bare name comes back as the full path found on PATH. The hanging script exists but runs past
  // the limit, so it gives nullopt just as a missing file does.
  const std::vector<Case> cases = {
      {"adb", at("bin/adb")},
      {at("bin/adb").string(), at("bin/adb")},
      {"adb-missing", std::nullopt},
      {at("nowhere/adb").string(), std::nullopt},
      {at("hang/adb").string(), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_working_adb(c.configured, std::chrono::milliseconds(1500)), c.expected) << c.configured;
}

}  // namespace
}  // namespace tessaro::config
