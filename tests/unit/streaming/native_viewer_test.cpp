// The native window manager against a stand-in "scrcpy" script that
// records its arguments and environment and waits like a window would.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/steady_timer.hpp>

#include "streaming/native_viewer.hpp"
#include "run_loop.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace tessaro::streaming {
namespace {

namespace fs = std::filesystem;
using test_support::run_loop;
using namespace std::chrono_literals;

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_program(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

// A folder with an "adb" and a window program beside it. The program writes
// one argument per line, then ADB and the port, to "<serial>.args", and
// waits; `on_term` decides what a polite request to end does.
struct Farm {
  test_support::TempDir dir;
  fs::path adb = dir.path() / "adb";

  explicit Farm(const std::string& on_term = "exit 0") {
    write_program(adb, "exit 0\n");
    write_program(dir.path() / "scrcpy",
                  "out=\"$(dirname \"$0\")/$2.args\"\n"
                  ": > \"$out\"\n"
                  "for a in \"$@\"; do echo \"$a\" >> \"$out\"; done\n"
                  "echo \"ADB=$ADB\" >> \"$out\"\n"
                  "echo \"PORT=$ANDROID_ADB_SERVER_PORT\" >> \"$out\"\n"
                  "trap '" + on_term + "' TERM\n"
                  "while :; do sleep 0.05; done\n");
  }
  fs::path args_file(const std::string& serial) const { return dir.path() / (serial + ".args"); }
  bool wait_for_args(const std::string& serial) const {
    for (int i = 0; i < 100; ++i) {
      if (read_text(args_file(serial)).find("PORT=") != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

TEST(NativeViewer, ArgumentsInTheirOrderWithAndWithoutEncoder) {
  struct Case {
    std::string encoder;
    std::vector<std::string> tail;
  };
  const std::vector<std::string> head = {"--serial", "R58M", "--max-size", "480", "--max-fps", "2",
                                         "--video-bit-rate", "50000", "--window-title", "Tessaro - R58M",
                                         "--show-touches", "--stay-awake", "--no-audio"};
  for (const Case& c : {Case{"OMX.google.h264.encoder", {"--video-encoder", "OMX.google.h264.encoder"}},
                        Case{"", {}}}) {
    NativeViewerOptions options;
    options.video_encoder = c.encoder;
    std::vector<std::string> expected = head;
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(NativeViewerManager::arguments("R58M", options), expected) << "encoder '" << c.encoder << "'";
  }
}

TEST(NativeViewer, FindsTheProgramBesideAdbElseOnThePathElseNothing) {
  Farm farm;
  EXPECT_EQ(NativeViewerManager::find_scrcpy(farm.adb.string()), farm.dir.path() / "scrcpy");

  test_support::TempDir bare;
  write_program(bare.path() / "adb", "exit 0\n");
  test_support::TempDir on_path;
  write_program(on_path.path() / "scrcpy", "exit 0\n");
  test_support::ScopedEnv env;
  env.set("PATH", on_path.path().string() + ":/usr/bin:/bin");
  EXPECT_EQ(NativeViewerManager::find_scrcpy((bare.path() / "adb").string()), on_path.path() / "scrcpy");
  env.set("PATH", bare.path().string());
  EXPECT_EQ(NativeViewerManager::find_scrcpy((bare.path() / "adb").string()), std::nullopt);
  // A bare adb name is the one on the search path, not a file of the
  // working folder.
  EXPECT_EQ(NativeViewerManager::find_scrcpy("adb"), std::nullopt);
}

TEST(NativeViewer, StartsWithItsArgumentsAndEnvironmentAndAStartTwiceEndsTheFirst) {
  Farm farm;
  NativeViewerManager viewers;
  run_loop([&](core::Executor) -> core::awaitable<void> {
    // g++ 12 destroys temporaries of a co_await expression twice: every
    // argument is a named object.
    const std::string serial = "R58M", adb = farm.adb.string();
    const NativeViewerOptions no_encoder{.video_encoder = ""}, defaults;
    co_await viewers.start(serial, adb, 5038, no_encoder);
    EXPECT_TRUE(viewers.is_running("R58M"));
    EXPECT_TRUE(farm.wait_for_args("R58M"));
    std::string expected;
    for (const auto& a : NativeViewerManager::arguments("R58M", {.video_encoder = ""})) expected += a + "\n";
    expected += "ADB=" + farm.adb.string() + "\nPORT=5038\n";
    EXPECT_EQ(read_text(farm.args_file("R58M")), expected);

    // The second start replaces the first window: its marker is written
    // afresh by a new process.
    fs::remove(farm.args_file("R58M"));
    co_await viewers.start(serial, adb, 5037, defaults);
    EXPECT_TRUE(farm.wait_for_args("R58M"));
    EXPECT_NE(read_text(farm.args_file("R58M")).find("--video-encoder\nOMX.google.h264.encoder\n"), std::string::npos);
    EXPECT_TRUE(viewers.is_running("R58M"));
    co_await viewers.stop(serial);
    EXPECT_FALSE(viewers.is_running("R58M"));
  });
}

TEST(NativeViewer, AWindowClosedByTheUserIsForgotten) {
  Farm farm;
  NativeViewerManager viewers;
  run_loop([&](core::Executor ex) -> core::awaitable<void> {
    const std::string serial = "A1", adb = farm.adb.string();
    const NativeViewerOptions defaults;
    co_await viewers.start(serial, adb, 5037, defaults);
    EXPECT_TRUE(farm.wait_for_args("A1"));
    // The user closes the window: the program ends on its own.
    std::system(("pkill -TERM -f '" + farm.dir.path().string() + "/scrcp[y]'").c_str());
    boost::asio::steady_timer timer(ex);
    for (int i = 0; i < 100 && viewers.is_running("A1"); ++i) {
      timer.expires_after(20ms);
      co_await timer.async_wait(core::use_awaitable);
    }
    EXPECT_FALSE(viewers.is_running("A1"));
  });
}

TEST(NativeViewer, StopKillsAProgramThatIgnoresTheRequestToEnd) {
  Farm farm(":");  // TERM does nothing
  NativeViewerManager viewers;
  run_loop([&](core::Executor) -> core::awaitable<void> {
    const std::string serial = "B2", adb = farm.adb.string();
    const NativeViewerOptions defaults;
    co_await viewers.start(serial, adb, 5037, defaults);
    EXPECT_TRUE(farm.wait_for_args("B2"));
    const auto before = std::chrono::steady_clock::now();
    co_await viewers.stop(serial);
    EXPECT_FALSE(viewers.is_running("B2"));
    // Asked, waited for, then killed: no process of the farm is left.
    EXPECT_GE(std::chrono::steady_clock::now() - before, 1900ms);
    EXPECT_NE(std::system(("pgrep -f '" + farm.dir.path().string() + "/scrcp[y]' >/dev/null").c_str()), 0);
  });
}

TEST(NativeViewer, NoProgramFailsWithItsTextAndTracksNothing) {
  test_support::TempDir bare;
  write_program(bare.path() / "adb", "exit 0\n");
  test_support::ScopedEnv env;
  env.set("PATH", bare.path().string());
  NativeViewerManager viewers;
  run_loop([&](core::Executor) -> core::awaitable<void> {
    std::string error;
    try {
      const std::string serial = "C3", adb = (bare.path() / "adb").string();
      const NativeViewerOptions defaults;
      co_await viewers.start(serial, adb, 5037, defaults);
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    EXPECT_EQ(error, "scrcpy.exe non trovato");
    EXPECT_FALSE(viewers.is_running("C3"));
  });
}

}  // namespace
}  // namespace tessaro::streaming
