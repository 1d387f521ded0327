// Strangers on the office network try to lock out the PC's own dashboard
// and a colleague: five addresses of a network namespace of their own,
// behind a veth pair, keep 256 connections each full of half-sent headers,
// or of pipelined requests whose answers they never read, reconnecting
// whenever one is closed. The PC (loopback) and a colleague with the token,
// from another address of that network, get their answers within a second,
// and the attackers' addresses get theirs as soon as the attack ends.
#include "farm_service.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <thread>

using namespace tessaro::testing;
using namespace std::chrono_literals;

namespace {

constexpr const char* SERVICE_ADDRESS = "10.98.0.1";
constexpr const char* COLLEAGUE_ADDRESS = "10.98.0.20";
const std::vector<std::string> ATTACKER_ADDRESSES = {"10.98.0.11", "10.98.0.12", "10.98.0.13", "10.98.0.14",
                                                     "10.98.0.15"};
constexpr int CONNECTIONS_PER_ATTACKER = 256;
constexpr const char* TOKEN = "0123456789abcdef0123456789abcdef";

bool shell(const std::string& command) { return run({"sh", "-c", command}).status == 0; }

std::string net_namespace_of(const std::string& task) {
  char target[256] = {};
  const auto n = readlink(("/proc/" + task + "/ns/net").c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// The office network: a namespace held by a sleeping child, joined to ours
// by a veth pair; the service's side has SERVICE_ADDRESS, the other side
// the attackers' and the colleague's addresses.
class OfficeNetwork {
 public:
  explicit OfficeNetwork(const std::filesystem::path& dir) {
    holder_ = std::make_unique<Child>(std::vector<std::string>{"unshare", "--net", "sleep", "600"},
                                      std::map<std::string, std::string>{}, dir / "office-network.txt");
    const std::string pid = std::to_string(holder_->pid());
    const std::string own = net_namespace_of("thread-self");
    if (!wait_until([&] { auto other = net_namespace_of(pid); return !other.empty() && other != own; }, 5s)) return;
    std::string other_side = "ip link set lo up && ip link set tsr1 up";
    for (const auto& address : ATTACKER_ADDRESSES) other_side += " && ip addr add " + address + "/24 dev tsr1";
    other_side += std::string(" && ip addr add ") + COLLEAGUE_ADDRESS + "/24 dev tsr1";
    ready_ = shell("ip link add tsr0 type veth peer name tsr1 && ip link set tsr1 netns " + pid +
                   " && ip addr add " + SERVICE_ADDRESS + "/24 dev tsr0 && ip link set tsr0 up") &&
             shell("nsenter -t " + pid + " -n sh -c '" + other_side + "'");
    own_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    other_ = open(("/proc/" + pid + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    ready_ = ready_ && own_ >= 0 && other_ >= 0;
  }
  ~OfficeNetwork() {
    if (own_ >= 0) close(own_);
    if (other_ >= 0) close(other_);
    holder_.reset();  // the namespace and the veth pair go with it
  }
  bool ready() const { return ready_; }

  // Moves the calling thread to the other side; sockets it makes there stay
  // there.
  void enter() const { setns(other_, CLONE_NEWNET); }
  void leave() const { setns(own_, CLONE_NEWNET); }

  template <class Work>
  auto on_other_side(Work work) const {
    enter();
    auto result = work();
    leave();
    return result;
  }

 private:
  std::unique_ptr<Child> holder_;
  int own_ = -1;
  int other_ = -1;
  bool ready_ = false;
};

// One attacking address: keeps its connections open, each with `payload`
// sent, and reopens every one the service closes.
class Attacker {
 public:
  Attacker(const OfficeNetwork& network, std::string address, int port, std::string payload)
      : thread_([this, &network, address = std::move(address), port, payload = std::move(payload)] {
          network.enter();
          run(address, port, payload);
        }) {}
  ~Attacker() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long connections_made() const { return made_; }

 private:
  void run(const std::string& address, int port, const std::string& payload) {
    std::vector<pollfd> slots(CONNECTIONS_PER_ATTACKER, pollfd{-1, POLLRDHUP, 0});
    while (!stop_) {
      for (auto& slot : slots) {
        if (slot.fd >= 0 && (slot.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
          close(slot.fd);
          slot.fd = -1;
        }
        slot.revents = 0;
        if (slot.fd < 0 && !stop_) slot.fd = open_one(address, port, payload);
      }
      poll(slots.data(), slots.size(), 20);
    }
    for (auto& slot : slots)
      if (slot.fd >= 0) close(slot.fd);
  }
  int open_one(const std::string& address, int port, const std::string& payload) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval patience{0, 200000};  // a full backlog must not stall the loop
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, SERVICE_ADDRESS, &to.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      close(fd);
      return -1;
    }
    ++made_;
    (void)send(fd, payload.data(), payload.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    return fd;
  }

  std::atomic<bool> stop_{false};
  std::atomic<long> made_{0};
  std::thread thread_;
};

struct Timed {
  long status = 0;
  std::chrono::milliseconds took{};
};

template <class Request>
Timed timed(Request request) {
  const auto start = std::chrono::steady_clock::now();
  const HttpResult result = request();
  return {result.status, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
}

TEST(FrontDoor, StrangersOnTheNetworkLockOutNeitherThePcNorAColleague) {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  const std::size_t attack_files = ATTACKER_ADDRESSES.size() * CONNECTIONS_PER_ATTACKER + 256;
  if (files.rlim_max < attack_files) GTEST_SKIP() << "this machine allows too few open files";
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);

  FarmService farm(1);
  ASSERT_EQ(farm.error(), "");
  OfficeNetwork network(farm.home());
  ASSERT_TRUE(network.ready()) << "no office network namespace";
  ASSERT_TRUE(farm.start_service({{"TESSARO_HOST", "0.0.0.0"}, {"TESSARO_ACCESS_TOKEN", TOKEN}})) << farm.diagnostics();
  const int port = farm.service_port();
  const std::string lan_url = "http://" + std::string(SERVICE_ADDRESS) + ":" + std::to_string(port) + "/api/version";
  const std::string bearer = std::string("Authorization: Bearer ") + TOKEN;
  auto from_pc = [&] { return timed([&] { return farm.get("/api/version"); }); };
  auto from_lan = [&](const std::string& address, bool with_token) {
    return network.on_other_side([&] {
      return timed([&] {
        return http_request("GET", lan_url, with_token ? std::vector<std::string>{bearer} : std::vector<std::string>{},
                            "", address);
      });
    });
  };
  ASSERT_EQ(from_lan(COLLEAGUE_ADDRESS, true).status, 200) << "the colleague reaches the service before any attack";
  ASSERT_EQ(from_lan(COLLEAGUE_ADDRESS, false).status, 401);

  const std::string host = "Host: " + std::string(SERVICE_ADDRESS) + ":" + std::to_string(port) + "\r\n";
  std::string pipelined;
  for (int i = 0; i < 2000; ++i) pipelined += "GET /api/version HTTP/1.1\r\n" + host + "\r\n";
  struct Attack {
    const char* name;
    std::string payload;
  };
  const std::vector<Attack> attacks = {
      {"half-sent headers", "GET /api/version HTTP/1.1\r\n" + host + "X-Pad"},
      {"pipelined requests never read", pipelined},
  };
  for (const auto& attack : attacks) {
    SCOPED_TRACE(attack.name);
    std::vector<std::unique_ptr<Attacker>> attackers;
    for (const auto& address : ATTACKER_ADDRESSES)
      attackers.push_back(std::make_unique<Attacker>(network, address, port, attack.payload));
    std::this_thread::sleep_for(1500ms);  // every address at its cap, and reconnecting

    std::chrono::milliseconds slowest_pc{}, slowest_colleague{};
    for (int i = 0; i < 5; ++i) {
      const Timed pc = from_pc();
      const Timed colleague = from_lan(COLLEAGUE_ADDRESS, true);
      EXPECT_EQ(pc.status, 200);
      EXPECT_EQ(colleague.status, 200);
      EXPECT_LT(pc.took, 1s);
      EXPECT_LT(colleague.took, 1s);
      slowest_pc = std::max(slowest_pc, pc.took);
      slowest_colleague = std::max(slowest_colleague, colleague.took);
      std::this_thread::sleep_for(200ms);
    }
    long made = 0;
    for (auto& attacker : attackers) made += attacker->connections_made();
    attackers.clear();  // the attack ends: every socket of it closes

    std::chrono::milliseconds slowest_after{};
    for (const auto& address : ATTACKER_ADDRESSES) {
      const Timed after = from_lan(address, true);
      EXPECT_EQ(after.status, 200) << address;
      EXPECT_LT(after.took, 1s) << address;
      slowest_after = std::max(slowest_after, after.took);
    }
    std::cout << attack.name << ": " << made << " attacking connections; slowest answer during the attack "
              << slowest_pc.count() << " ms for the PC, " << slowest_colleague.count()
              << " ms for the colleague; slowest for an attacking address right after it " << slowest_after.count()
              << " ms\n";
  }
  EXPECT_EQ(farm.stop_service(), 0) << farm.diagnostics();
}

}  // namespace
