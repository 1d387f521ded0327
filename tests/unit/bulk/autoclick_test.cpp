// The auto-clicker over a scripted adb with pauses that take no time: the
// presses' spots and lengths, the count, the interval floor, the record's
// flag and the replacement of a running loop.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>

#include "run_loop.hpp"

#include "bulk_fixture.hpp"

namespace tessaro::automation {
namespace {

using test::Call;
using test::exited;

struct Press {
  int x1, y1, x2, y2, ms;
};

class AutoClick : public ::testing::Test, public test::BulkFixture {
 protected:
  AutoClick() {
    AutoClickHooks hooks;
    hooks.sleep = [this](std::chrono::milliseconds d) -> awaitable<void> {
      pauses.push_back(d.count());
      // A pause hook may hold the loop until the test lets it go.
      if (hold && pauses.size() >= *hold) co_await release.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      co_await boost::asio::post(core::use_awaitable);
    };
    hooks.seed = [] { return 20261221u; };
    clicker = std::make_unique<AutoClicker>(*manager, hooks);
  }

  std::vector<Press> presses(const std::string& serial) const {
    std::vector<Press> out;
    for (const Call& call : adb->calls) {
      auto words = call.command();
      if (call.serial() != serial || words.size() != 2 || words[0] != "shell") continue;
      Press p{};
      if (std::sscanf(words[1].c_str(), "input swipe %d %d %d %d %d", &p.x1, &p.y1, &p.x2, &p.y2, &p.ms) == 5)
        out.push_back(p);
    }
    return out;
  }

  std::vector<long> pauses;
  std::optional<std::size_t> hold;
  boost::asio::steady_timer release{loop, std::chrono::steady_clock::time_point::max()};
  std::unique_ptr<AutoClicker> clicker;
  devices::test::LogWatch log;
};

TEST_F(AutoClick, CountThreeMakesThreeJitteredPressesThenClearsTheFlag) {
  devices::DeviceState& phone = add_phone("A");
  const bool started = run(clicker->start_autoclick("A", 500, 900, 50, 8, 3));
  EXPECT_TRUE(started);
  EXPECT_FALSE(phone.autoclick);  // the loop ran to its end within run()
  const auto done = presses("A");
  ASSERT_EQ(done.size(), 3u);
  for (const Press& p : done) {
    EXPECT_EQ(p.x1, p.x2);
    EXPECT_EQ(p.y1, p.y2);
    EXPECT_LE(std::abs(p.x1 - 500), 8);
    EXPECT_LE(std::abs(p.y1 - 900), 8);
    EXPECT_GE(p.ms, 60);
    EXPECT_LE(p.ms, 140);
  }
  EXPECT_EQ(adb->calls.front().timeout, std::chrono::seconds(10));
  // The interval is raised to 150 ms: each pause 0.6-1.4 times that, apart
  // from the occasional long one (2-6 s).
  for (long ms : pauses) EXPECT_TRUE((ms >= 90 && ms <= 210) || (ms >= 2000 && ms <= 6000)) << ms;
  EXPECT_EQ(log.count("Auto-click avviato (500,900 ogni ~50ms, count=3)", "A"), 1u);
  EXPECT_FALSE(clicker->running("A"));
}

TEST_F(AutoClick, ZeroJitterPressesExactlyAndUnknownPhoneIsRefused) {
  add_phone("A");
  run(clicker->start_autoclick("A", 10, 20, 1000, 0, 5));
  for (const Press& p : presses("A")) {
    EXPECT_EQ(p.x1, 10);
    EXPECT_EQ(p.y1, 20);
  }
  EXPECT_EQ(presses("A").size(), 5u);
  EXPECT_FALSE(run(clicker->start_autoclick("nobody", 1, 1)));
  EXPECT_TRUE(adb->commands("shell").size() == 5u);
}

TEST_F(AutoClick, AFailedPressIsLoggedWithItsOutcomeAndAGonePhoneEndsTheLoop) {
  add_phone("A");
  add_phone("B");
  adb->respond = [](const Call& call) {
    if (call.serial() == "A") return exited(137, "", "Killed");
    return exited(1, "", "adb: device 'B' not found");
  };
  run(clicker->start_autoclick("A", 10, 20, 1000, 0, 3));
  run(clicker->start_autoclick("B", 10, 20, 1000, 0, 3));
  EXPECT_EQ(presses("A").size(), 3u);  // the loop goes on: the next press may work
  EXPECT_EQ(log.count("Pressione auto-click: fallito: stato di uscita 137: Killed", "A"), 1u);  // throttled
  EXPECT_EQ(presses("B").size(), 1u);
  EXPECT_EQ(log.count("Pressione auto-click: telefono non trovato", "B"), 1u);
}

TEST_F(AutoClick, SecondStartReplacesTheFirstUntilStopped) {
  devices::DeviceState& phone = add_phone("A");
  hold = 1;  // each loop waits in its first pause
  run([&]() -> awaitable<int> {
    co_await clicker->start_autoclick("A", 100, 100, 1000, 0, 0);
    co_await test_support::settle();
    EXPECT_EQ(presses("A").size(), 1u);
    co_await clicker->start_autoclick("A", 300, 300, 1000, 0, 0);
    co_await test_support::settle();
    // The first loop's end leaves the second's entry and flag alone.
    EXPECT_TRUE(phone.autoclick);
    EXPECT_TRUE(clicker->running("A"));
    clicker->stop_autoclick("A");
    co_await test_support::settle();
    co_return 0;
  }());
  const auto done = presses("A");
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].x1, 100);
  EXPECT_EQ(done[1].x1, 300);
  EXPECT_FALSE(phone.autoclick);
  EXPECT_FALSE(clicker->running("A"));
  EXPECT_EQ(log.count("Auto-click avviato (300,300 ogni ~1000ms, count=inf)", "A"), 1u);
  EXPECT_GE(log.count("Auto-click fermato", "A"), 2u);
}

TEST_F(AutoClick, PhoneGoingOfflineEndsTheLoopBeforeTheNextPress) {
  devices::DeviceState& phone = add_phone("A");
  hold = 1;
  run([&]() -> awaitable<int> {
    co_await clicker->start_autoclick("A", 1, 1, 1000, 0, 0);
    co_await test_support::settle();
    phone.status = devices::DeviceStatus::OFFLINE;
    release.cancel();  // let the paused loop go on: it finds the phone offline
    co_await test_support::settle(20);
    co_return 0;
  }());
  EXPECT_EQ(presses("A").size(), 1u);
  EXPECT_FALSE(phone.autoclick);
  EXPECT_FALSE(clicker->running("A"));
}

}  // namespace
}  // namespace tessaro::automation
