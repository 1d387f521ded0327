// The private run folder: 0700, new files only under random names and never
// through a link, and the start-up clean-up that removes only the folders
// of runs that no longer hold their lock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/run_temp_dir.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace tessaro::platform {
namespace {

namespace fs = std::filesystem;

std::string text_of(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(RunTempDir, IsPrivateAndItsFilesNeverGoThroughALink) {
  test_support::TempDir tmp;
  test_support::ScopedEnv env;
  env.set("TMPDIR", tmp.path().string());
  const fs::path dir = run_temp_dir();
  EXPECT_EQ(dir.parent_path(), tmp.path());
  EXPECT_EQ(dir.filename().string().rfind("tessaro-run-" + std::to_string(::getpid()) + "-", 0), 0u) << dir;
  EXPECT_EQ(mode_of(dir), 0700u);

  fs::path first, second;
  std::error_code ec;
  std::FILE* a = create_run_file("tessaro-upload", ".bin", first, ec);
  std::FILE* b = create_run_file("tessaro-upload", ".bin", second, ec);
  ASSERT_TRUE(a && b) << ec.message();
  std::fclose(a);
  std::fclose(b);
  EXPECT_NE(first, second);
  EXPECT_EQ(first.parent_path(), dir);
  EXPECT_EQ(mode_of(first) & 0077, 0u);

  // A link at a name: neither created over nor appended through.
  const fs::path victim = tmp.path() / "victim";
  std::ofstream(victim) << "untouched";
  const fs::path link = dir / "planted";
  fs::create_symlink(victim, link);
  for (const bool append : {false, true}) {
    std::error_code lec;
    std::FILE* f = open_private_file(link, append, lec);
    EXPECT_EQ(f, nullptr) << (append ? "append" : "create");
    if (f) std::fclose(f);
  }
  EXPECT_EQ(text_of(victim), "untouched");

  // Gone (a cleaner of old files): made again on the next call.
  fs::remove_all(dir);
  EXPECT_TRUE(fs::is_directory(run_temp_dir()));
}

TEST(RunTempDir, StartUpRemovesOnlyTheFoldersOfRunsThatEnded) {
  test_support::TempDir tmp;
  test_support::ScopedEnv env;
  env.set("TMPDIR", tmp.path().string());
  const fs::path ours = run_temp_dir();
  auto folder = [&](const std::string& name, bool with_lock) {
    const fs::path dir = tmp.path() / name;
    fs::create_directories(dir);
    std::ofstream(dir / "left.bin") << "x";
    if (with_lock) std::ofstream(dir / "run.lock");
    return dir;
  };
  const fs::path ended = folder("tessaro-run-999999999-0000000000000001", true);
  const fs::path running = folder("tessaro-run-999999998-0000000000000002", true);
  const fs::path starting = folder("tessaro-run-" + std::to_string(::getpid()) + "-0000000000000003", false);
  const fs::path other = folder("not-ours", true);
  // A run that still holds its lock (another open file, as another process).
  const int held = ::open((running / "run.lock").c_str(), O_RDONLY);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // A link that looks like a run folder: its target is not touched.
  const fs::path target = folder("target", true);
  fs::create_directory_symlink(target, tmp.path() / "tessaro-run-999999997-0000000000000004");

  EXPECT_EQ(remove_stale_run_dirs(), 1);
  EXPECT_FALSE(fs::exists(ended));
  for (const auto& kept : {ours, running, starting, other, target}) EXPECT_TRUE(fs::exists(kept)) << kept;
  EXPECT_TRUE(fs::exists(target / "left.bin"));
  ::close(held);
}

}  // namespace
}  // namespace tessaro::platform
