// The order store under load: a burst of single order changes costs one
// write of "device_order.json" after the burst, and the batch route sets
// positions 1..N in one write; the coalesced save on its own with a counted
// writer.
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "arrival_counter.hpp"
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

using test_support::ArrivalCounter;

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
    // The loop outlives the save, as the service's loop outlives its stores.
    boost::asio::io_context loop;
    config::CoalescedSave save([&] { ++writes; return config::StoreSave{"disco pieno"}; },
                               [&](const std::string& e) { failures.push_back(e); });
    save.request(std::nullopt);
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(failures, (std::vector<std::string>{"disco pieno"}));
    EXPECT_TRUE(save.flush());  // nothing pending: nothing written
    EXPECT_EQ(writes, 1);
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
