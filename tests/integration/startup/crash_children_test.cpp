// A service that dies without its shutdown (a crash, SIGKILL) takes its own
// children (adb clients, the phones' scrcpy sessions) along, but not the adb
// server that other tools share.
#include "farm_service.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <set>
#include <sys/types.h>
#include <unistd.h>

using namespace tessaro::testing;
using namespace std::chrono_literals;

namespace {

struct ProcessInfo {
  int ppid = 0;
  char state = 0;
  std::string cmdline;
};

std::optional<ProcessInfo> process_info(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  ProcessInfo info;
  if (std::sscanf(line.c_str() + close + 2, "%c %d", &info.state, &info.ppid) != 2) return std::nullopt;
  std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline");
  std::getline(cmd, info.cmdline, '\0');
  std::string arg;
  while (std::getline(cmd, arg, '\0')) info.cmdline += " " + arg;
  return info;
}

// Every live process whose parent is `parent`, with its command line.
std::map<int, std::string> children_of(int parent) {
  std::map<int, std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto info = process_info(std::stoi(name));
    if (info && info->ppid == parent && info->state != 'Z') found[std::stoi(name)] = info->cmdline;
  }
  return found;
}

bool alive(int pid) {
  auto info = process_info(pid);
  return info && info->state != 'Z';
}

TEST(CrashChildren, AKilledServiceTakesItsChildrenButNotTheAdbServer) {
  FarmService f(2);
  ASSERT_EQ(f.error(), "");
  ASSERT_TRUE(f.start_service()) << f.diagnostics();
  ASSERT_TRUE(f.wait_for(f.serial(0), "online", "")) << f.diagnostics();

  int service = 0;
  for (const auto& [pid, cmdline] : children_of(getpid()))
    if (cmdline.rfind(tessaro_binary(), 0) == 0) service = pid;
  ASSERT_NE(service, 0);
  // The phones' video sessions are long-lived children of the service.
  std::map<int, std::string> children;
  ASSERT_TRUE(wait_until([&] {
    children = children_of(service);
    for (const auto& [pid, cmdline] : children)
      if (cmdline.find("app_process") != std::string::npos) return true;
    return false;
  }, 60s)) << f.diagnostics();

  ASSERT_EQ(kill(service, SIGKILL), 0);
  EXPECT_TRUE(wait_until([&] {
    for (const auto& [pid, cmdline] : children)
      if (alive(pid)) return false;
    return true;
  }, 10s)) << "children left behind";

  // The adb server it started still runs: the test's own adb client finds
  // it instead of starting a new one, and it still knows the phones.
  auto listing = f.adb({"devices"});
  EXPECT_EQ(listing.output.find("daemon not running"), std::string::npos) << listing.output;
  EXPECT_NE(listing.output.find(f.serial(0)), std::string::npos) << listing.output;
}

}  // namespace
