// The front door under a flood: many idle connections from one peer must
// neither lock out a new client nor starve the farm's own work (the device
// polling through adb needs descriptors too).
#include "farm_service.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace tessaro::testing;
using namespace std::chrono_literals;

namespace {

constexpr int IDLE_CONNECTIONS = 2000;

// Opened and left silent; closed at the end of the test.
struct IdleConnections {
  std::vector<int> fds;
  ~IdleConnections() {
    for (int fd : fds) close(fd);
  }
  void open_to(int port, int count) {
    for (int i = 0; i < count; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        break;
      }
      fds.push_back(fd);
    }
  }
};

// Sets the soft limit on open files of this process (and of the children
// it starts from now on).
void set_open_file_limit(rlim_t soft) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::min(soft, limit.rlim_max);
  setrlimit(RLIMIT_NOFILE, &limit);
}

TEST(FrontDoor, IdleFloodFromOnePeerLeavesRoomForClientsAndPolling) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max < IDLE_CONNECTIONS + 256) GTEST_SKIP() << "this machine allows too few open files";

  // The service starts the way a desktop session starts it: with the usual
  // soft limit of 1024 open files, below the hard one.
  set_open_file_limit(1024);
  FarmService f(2);
  ASSERT_EQ(f.error(), "");
  const bool started = f.start_service();
  set_open_file_limit(limit.rlim_max);  // the flood below needs room on this side
  ASSERT_TRUE(started) << f.diagnostics();
  const std::string phone = f.serial(0);
  ASSERT_TRUE(f.wait_for(phone, "online", "")) << f.diagnostics();
  const int port = f.service_port();
  ASSERT_NE(port, 0);

  IdleConnections flood;
  flood.open_to(port, IDLE_CONNECTIONS);
  ASSERT_EQ(flood.fds.size(), static_cast<std::size_t>(IDLE_CONNECTIONS)) << "the kernel took every connection";

  // A new client from the same address still gets its answer.
  auto version = f.get("/api/version");
  EXPECT_EQ(version.status, 200) << version.error << f.diagnostics();
  // The farm's polling goes on: an unplugged phone shows as such, and
  // comes back when plugged in again.
  f.sim_post("/api/phones/" + phone + "/unplug");
  EXPECT_TRUE(f.wait_for(phone, "disconnected", "non collegato")) << f.record(phone).dump() << f.diagnostics();
  f.sim_post("/api/phones/" + phone + "/plug");
  EXPECT_TRUE(f.wait_for(phone, "online", "")) << f.record(phone).dump() << f.diagnostics();
  EXPECT_EQ(f.devices().size(), 2u);

  EXPECT_EQ(f.stop_service(), 0);
}

}  // namespace
