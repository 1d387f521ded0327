// Ctrl+C of a service that streams a hundred phones: it ends within its own
// shutdown limit, in order ("Tessaro fermato" logged), and leaves no forward
// in the adb server.
#include "farm_service.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>

using namespace tessaro::testing;
using namespace std::chrono_literals;

namespace {

int streaming_count(FarmService& f) {
  int n = 0;
  for (const auto& record : f.devices())
    if (record.value("streaming", false)) ++n;
  return n;
}

// Lines of `adb forward --list` (serial, local, remote).
int forward_count(FarmService& f) {
  const auto listed = f.adb({"forward", "--list"});
  int n = 0;
  for (std::size_t at = 0; (at = listed.output.find("tcp:", at)) != std::string::npos; at = listed.output.find('\n', at))
    ++n;
  return n;
}

TEST(Shutdown, HundredStreamingPhonesStopInTimeAndLeaveNoForward) {
  constexpr int PHONES = 100;
  FarmService f(PHONES, {"--video-replay"});
  ASSERT_EQ(f.error(), "");
  // More streams connect at once than the default, only to make the set-up shorter.
  std::filesystem::create_directories(f.config_dir());
  std::ofstream(f.config_dir() / "config.json") << R"({"max_concurrent_stream_starts": 16})";
  ASSERT_TRUE(f.start_service()) << f.diagnostics();
  ASSERT_TRUE(wait_until([&] { return streaming_count(f) == PHONES; }, 240s))
      << streaming_count(f) << " streaming\n" << f.diagnostics();
  // (Like scrcpy's own client, the sessions drop their forward once connected,
  // so only the ones still connecting or reconnecting hold one now.)
  std::printf("forwards while streaming: %d\n", forward_count(f));

  const auto before = std::chrono::steady_clock::now();
  const auto status = f.stop_service();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
  std::printf("shutdown with %d streaming phones: %.2f s\n", PHONES, seconds);
  ASSERT_TRUE(status.has_value()) << "the service did not end\n" << f.diagnostics();
  EXPECT_EQ(*status, 0);
  const std::string log = f.log_text();
  EXPECT_NE(log.find("Tessaro fermato"), std::string::npos) << "the shutdown did not run to its end";
  const std::string startup_log = read_file(f.config_dir() / "tessaro.log");
  EXPECT_EQ(startup_log.find("il server non si e fermato in tempo"), std::string::npos) << startup_log;
  EXPECT_EQ(forward_count(f), 0) << f.adb({"forward", "--list"}).output;
}

}  // namespace
