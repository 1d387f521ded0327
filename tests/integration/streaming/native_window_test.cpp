// A phone opened in its native window, through "/ws", the real adb and a
// stand-in "scrcpy" on the service's search path that records its arguments
// and environment and waits like a window: the web stream stops and the
// supervisor leaves it stopped; the window closing (or a stream command)
// brings the web stream back.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "farm_service.hpp"
#include "harness.hpp"
#include "ws_client.hpp"

namespace tessaro::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;

std::string file_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A member of a record that may not exist yet (null).
bool flag(const json& record, const char* name, bool absent) {
  return record.is_object() ? record.value(name, absent) : absent;
}

class NativeWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(farm_.error().empty()) << farm_.error();
    // The service finds the window program on its search path, which it
    // inherits from this test.
    bin_ = farm_.home() / "bin";
    fs::create_directories(bin_);
    {
      std::ofstream script(bin_ / "scrcpy");
      script << "#!/bin/sh\n"
             << "out='" << (farm_.home() / "window.args").string() << "'\n"
             << ": > \"$out.tmp\"\n"
             << "for a in \"$@\"; do echo \"$a\" >> \"$out.tmp\"; done\n"
             << "echo \"ADB=$ADB\" >> \"$out.tmp\"\n"
             << "echo \"PORT=$ANDROID_ADB_SERVER_PORT\" >> \"$out.tmp\"\n"
             << "mv \"$out.tmp\" \"$out\"\n"
             << "trap 'rm -f \"$out\"; exit 0' TERM\n"
             << "while :; do sleep 0.1; done\n";
    }
    fs::permissions(bin_ / "scrcpy", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    setenv("PATH", (bin_.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);

    ASSERT_TRUE(farm_.start_service()) << farm_.diagnostics();
    serial_ = farm_.serial(0);
    ASSERT_TRUE(wait_until([&] { return flag(farm_.record(serial_), "streaming", false); }, seconds(90)))
        << farm_.diagnostics();
    control_ = std::make_unique<WsClient>(farm_.service_port(), "/ws");
    ASSERT_TRUE(control_->connected()) << control_->error();
  }

  void command(const std::string& action) {
    ASSERT_TRUE(control_->send(json{{"action", action}, {"serial", serial_}}.dump()));
  }
  fs::path args_file() const { return farm_.home() / "window.args"; }
  bool window_open() const { return fs::exists(args_file()); }
  json record() { return farm_.record(serial_); }

  FarmService farm_{1};
  fs::path bin_;
  std::string serial_;
  std::unique_ptr<WsClient> control_;
};

TEST_F(NativeWindow, ExcludesTheWebStreamUntilTheWindowCloses) {
  command("open_native_viewer");
  ASSERT_TRUE(wait_until([&] { return window_open(); }, seconds(20))) << farm_.diagnostics();
  // The global stream settings, the software encoder off, the adb the
  // service found and the default server port.
  const std::string args = file_text(args_file());
  EXPECT_EQ(args.substr(0, args.find("ADB=")),
            "--serial\n" + serial_ + "\n--max-size\n600\n--max-fps\n5\n--video-bit-rate\n100000\n"
            "--window-title\nTessaro - " + serial_ + "\n--show-touches\n--stay-awake\n--no-audio\n");
  const std::string adb_line = args.substr(args.find("ADB=") + 4, args.find("\nPORT=") - args.find("ADB=") - 4);
  EXPECT_TRUE(fs::path(adb_line).is_absolute() && fs::path(adb_line).filename() == "adb") << args;
  EXPECT_NE(args.find("\nPORT=5037\n"), std::string::npos) << args;
  EXPECT_TRUE(farm_.wait_for_log("Finestra scrcpy nativa aperta"));
  EXPECT_TRUE(wait_until([&] { return flag(record(), "native_window", false); }, seconds(5))) << record();
  EXPECT_FALSE(flag(record(), "streaming", true));

  // Several supervisor passes later the web stream is still off.
  std::this_thread::sleep_for(seconds(8));
  EXPECT_FALSE(flag(record(), "streaming", true)) << record();
  EXPECT_TRUE(window_open());

  // The user closes the window: the card comes back to the grid.
  std::system(("pkill -TERM -f '" + (bin_ / "scrcp").string() + "[y]'").c_str());
  EXPECT_TRUE(wait_until(
      [&] {
        const json r = record();
        return !flag(r, "native_window", true) && flag(r, "streaming", false);
      },
      seconds(30)))
      << record() << farm_.diagnostics();
}

TEST_F(NativeWindow, AStreamCommandClosesTheWindowFirst) {
  command("open_native_viewer");
  ASSERT_TRUE(wait_until([&] { return window_open(); }, seconds(20))) << farm_.diagnostics();
  command("start_stream");
  // The stand-in removes its marker when asked to end.
  EXPECT_TRUE(wait_until([&] { return !window_open(); }, seconds(10)));
  EXPECT_TRUE(wait_until(
      [&] {
        const json r = record();
        return !flag(r, "native_window", true) && flag(r, "streaming", false);
      },
      seconds(30)))
      << record() << farm_.diagnostics();
}

}  // namespace
}  // namespace tessaro::testing
