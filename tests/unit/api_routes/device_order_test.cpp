// The order store under load: a burst of single order changes costs one
// write of "device_order.json" after the burst, and the batch route sets
// positions 1..N in one write; the coalesced save on its own with a counted
// writer.
#include <sys/inotify.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/coalesced_save.hpp"
#include "core/timing.hpp"
#include "route_fixture.hpp"
#include "web/routes_device_order.hpp"
#include "web/routes.hpp"

namespace tessaro::web {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using testing::json_of;

// Counts the files that land under one name in a folder: a store is saved
// through a temporary file renamed over it, so each save is one arrival.
class ArrivalCounter {
 public:
  ArrivalCounter(const std::filesystem::path& dir, std::string name) : name_(std::move(name)) {
    std::filesystem::create_directories(dir);
    fd_ = inotify_init1(IN_NONBLOCK);
    // The other events keep apart the arrivals, which the kernel would
    // otherwise merge into one when they follow each other.
    inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE);
  }
  ~ArrivalCounter() { ::close(fd_); }
  int count() {
    alignas(inotify_event) char buffer[64 * 1024];
    while (true) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len && (event->mask & IN_MOVED_TO) && name_ == event->name) ++count_;
        at += sizeof(inotify_event) + event->len;
      }
    }
    return count_;
  }

 private:
  std::string name_;
  int fd_ = -1;
  int count_ = 0;
};

TEST(CoalescedSave, ABurstOnTheLoopIsWrittenOnceAfterItEnds) {
  boost::asio::io_context loop;
  int writes = 0;
  config::CoalescedSave save([&] { ++writes; return config::StoreSave{}; }, {}, 50ms, 2s);
  for (int i = 0; i < 200; ++i) save.request(loop.get_executor());
  EXPECT_EQ(writes, 0);
  EXPECT_TRUE(save.pending());
  loop.run_for(20ms);
  EXPECT_EQ(writes, 0);  // still inside the quiet time
  loop.run();            // the timer fires and nothing is left on the loop
  EXPECT_EQ(writes, 1);
  EXPECT_FALSE(save.pending());
  EXPECT_EQ(save.writes(), 1u);
}

TEST(CoalescedSave, AStreamOfChangesIsWrittenNoLaterThanTheLongestWait) {
  boost::asio::io_context loop;
  int writes = 0;
  config::CoalescedSave save([&] { ++writes; return config::StoreSave{}; }, {}, 40ms, 100ms);
  // One change every 10 ms or more for at least 300 ms never leaves 40 ms
  // of quiet: only the longest wait lets a write through meanwhile.
  for (int i = 0; i < 30; ++i) {
    save.request(loop.get_executor());
    loop.restart();
    loop.run_for(10ms);
  }
  const int during = writes;
  loop.restart();
  loop.run();
  EXPECT_GE(during, 1);
  EXPECT_LT(writes, 30);
  EXPECT_FALSE(save.pending());
}

TEST(CoalescedSave, WithoutALoopFlushAndDestructionWriteAtOnce) {
  int writes = 0;
  std::vector<std::string> failures;
  {
    config::CoalescedSave save([&] { ++writes; return config::StoreSave{"disco pieno"}; },
                               [&](const std::string& e) { failures.push_back(e); });
    save.request(std::nullopt);
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(failures, (std::vector<std::string>{"disco pieno"}));
    EXPECT_TRUE(save.flush());  // nothing pending: nothing written
    EXPECT_EQ(writes, 1);
    boost::asio::io_context loop;
    save.request(loop.get_executor());
    EXPECT_FALSE(save.flush());  // the pending change, written now
    EXPECT_EQ(writes, 2);
    save.request(loop.get_executor());
  }
  EXPECT_EQ(writes, 3);  // the destructor wrote what was pending
}

class OrderRoutes : public testing::RouteFixture {
 protected:
  void SetUp() override {
    build([](App& app) {
      register_device_routes(app);
      register_device_order_routes(app);
    });
    for (int i = 0; i < 200; ++i) add_phone(serial(i), devices::DeviceStatus::ONLINE);
  }
  static std::string serial(int i) { return "phone-" + std::to_string(i); }
  ordered_json order_file() {
    return ordered_json::parse(test_support::read_text(config_dir() / config::DEVICE_ORDER_FILE));
  }
};

TEST_F(OrderRoutes, TheBatchRouteSetsPositionsInSequenceWithOneWrite) {
  ArrivalCounter arrivals(config_dir(), config::DEVICE_ORDER_FILE);
  ordered_json serials = ordered_json::array();
  for (int i = 199; i >= 0; --i) serials.push_back(serial(i));
  serials.push_back(serial(5));  // a repeat keeps its first place
  const auto res = post("/api/devices/order", ordered_json{{"serials", serials}}.dump());
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(json_of(res), (ordered_json{{"ok", true}, {"count", 200}}));
  EXPECT_EQ(arrivals.count(), 1);
  const auto file = order_file();
  EXPECT_EQ(file.size(), 200u);
  EXPECT_EQ(file[serial(199)], 1);
  EXPECT_EQ(file[serial(0)], 200);
  EXPECT_EQ(file[serial(5)], 195);
  EXPECT_EQ(app_->adb->get_device(serial(0))->order, 200);
}

TEST_F(OrderRoutes, TheBatchRouteRefusesBodiesWithoutAListOfSerials) {
  for (const char* body : {"", "[]", R"({"serials": "a"})", R"({"serials": ["a", 2]})", R"({"serials": [""]})",
                           R"({"ordine": ["a"]})"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(post("/api/devices/order", body).status, 422);
  }
  EXPECT_FALSE(std::filesystem::exists(config_dir() / config::DEVICE_ORDER_FILE));
}

TEST_F(OrderRoutes, TwoHundredSingleChangesOnARunningManagerCostOneWrite) {
  // The manager defers its saves once it runs on a loop.
  run([this]() -> boost::asio::awaitable<void> { co_await app_->adb->start(); }());
  ArrivalCounter arrivals(config_dir(), config::DEVICE_ORDER_FILE);
  for (int i = 0; i < 200; ++i) {
    const auto res = post("/api/devices/" + serial(i) + "/order?order=" + std::to_string(200 - i));
    ASSERT_EQ(res.status, 200) << res.body;
  }
  EXPECT_EQ(arrivals.count(), 0);
  run(core::sleep(600ms));
  EXPECT_EQ(arrivals.count(), 1);
  EXPECT_EQ(order_file()[serial(0)], 200);
  EXPECT_EQ(order_file()[serial(199)], 1);
  run(app_->adb->stop());
}

}  // namespace
}  // namespace tessaro::web
