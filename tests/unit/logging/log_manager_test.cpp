// The log hub in memory: throttling, history bounds, subscribers on an event
// loop fed from the loop's own and from foreign threads.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "logging/log_manager.hpp"
#include "log_test_support.hpp"

namespace tessaro::logging {
namespace {

namespace asio = boost::asio;
using LogHub = test::LogTest;

// Reduces a history array to its message texts in the order given, so tests can compare order and
// content as plain vectors.
std::vector<std::string> messages(const nlohmann::ordered_json& history) {
  std::vector<std::string> out;
  for (const auto& e : history) out.push_back(e["message"]);
  return out;
}

TEST_F(LogHub, EntryCarriesTheClockLevelAndSerial) {
  LogManager manager(clock());
  now = 1741162022.5;
  const auto entry = manager.warn("ADB lento", "R58M1");
  ASSERT_TRUE(entry);
  // Comparing the dumped text checks the key order as well as the values. The half second has an
  // exact binary form, so it prints back as .5.
  EXPECT_EQ(entry->to_dict().dump(),
            R"({"ts":1741162022.5,"level":"warn","serial":"R58M1","message":"ADB lento"})");
  // A pointer to a member function carries no default arguments, so the table's type spells out
  // all three parameters and the call below passes an empty serial and a zero window.
  const std::pair<std::optional<LogEntry> (LogManager::*)(std::string, std::string, double), const char*> levels[] = {
      {&LogManager::info, "info"}, {&LogManager::warn, "warn"},
      {&LogManager::error, "error"}, {&LogManager::success, "success"}};
  for (const auto& [method, text] : levels) EXPECT_EQ((manager.*method)("m", "", 0.0)->to_dict()["level"], text);
}

// The steps show what restarts a window. The unthrottled call at +12 does not: at +31 the entry
// passes because 31 s have gone by since +0, while counting from +12 would give only 19. The end
// is inclusive: +61 is exactly 30 s after +31 and is logged, and +61.5 is exactly 0.5 s after
// that.
TEST_F(LogHub, ThrottleWindowRunsFromTheLastCallThatGotThrough) {
  LogManager manager(clock());
  const double start = now;
  struct Step {
    double at;  // seconds after start
    const char* serial;
    double window;
    bool logged;
  };
  const Step steps[] = {
      {0, "A", 30, true},
      {10, "A", 30, false},   // inside the window
      {10, "B", 30, true},    // another serial is another key
      {12, "A", 0, true},     // no window: always logged, window untouched
      {29.9, "A", 30, false},
      {31, "A", 30, true},    // window over; it restarts here
      {50, "A", 30, false},
      {61, "A", 30, true},
      {61.5, "A", 0.5, true},  // the caller's window decides
  };
  std::vector<std::string> expected;
  for (const auto& s : steps) {
    // Each offset counts from the start, not from the previous step, so the two steps at 10 happen
    // at the same instant.
    now = start + s.at;
    const auto entry = manager.log("Errore nel polling ADB", LogLevel::ERROR, s.serial, s.window);
    EXPECT_EQ(entry.has_value(), s.logged) << "at +" << s.at << " serial " << s.serial;
    if (s.logged) expected.push_back(s.serial);
  }
  // A throttled call leaves no trace in the history.
  std::vector<std::string> serials;
  // The limit 0 asks for the whole history. Six steps are logged, so the serials must read A, B,
  // A, A, A, A.
  for (const auto& e : manager.history(0)) serials.push_back(e["serial"]);
  EXPECT_EQ(serials, expected);
}

// The first call has no window and leaves no mark, so the same text passes one second later with a
// window of 30. That second call does open one, and the third, again one second later, is held
// back.
TEST_F(LogHub, UnthrottledCallDoesNotOpenAWindow) {
  LogManager manager(clock());
  EXPECT_TRUE(manager.info("uguale"));
  now += 1;
  EXPECT_TRUE(manager.info("uguale", "", 30));
  now += 1;
  EXPECT_FALSE(manager.info("uguale", "", 30));
  EXPECT_TRUE(manager.info("diverso", "", 30));  // the key is the exact text
}

TEST_F(LogHub, HistoryKeepsTheNewest2000) {
  LogManager manager(clock());
  // One entry more than the bound, so exactly the oldest, m1, has to go.
  for (int i = 1; i <= 2001; ++i) manager.info("m" + std::to_string(i));
  const auto all = messages(manager.history(0));
  ASSERT_EQ(all.size(), LogManager::MAX_HISTORY);
  EXPECT_EQ(all.front(), "m2");
  EXPECT_EQ(all.back(), "m2001");
  EXPECT_EQ(messages(manager.history(5)), (std::vector<std::string>{"m1997", "m1998", "m1999", "m2000", "m2001"}));
  // Without an argument the history gives the last 200 entries: m1802 to m2001.
  EXPECT_EQ(messages(manager.history()).front(), "m1802");
  // A negative limit acts like 0 and returns everything that is kept.
  EXPECT_EQ(manager.history(-3).size(), LogManager::MAX_HISTORY);

  LogManager few(clock());
  few.info("solo");
  // Asking for more entries than exist gives what there is, without padding.
  EXPECT_EQ(messages(few.history(5)), std::vector<std::string>{"solo"});
}

TEST_F(LogHub, FullSubscriberLosesNewEntriesWithoutAffectingOthers) {
  LogManager manager(clock());
  asio::io_context loop;
  auto idle = manager.subscribe(loop.get_executor());
  auto reader = manager.subscribe(loop.get_executor());
  std::vector<std::string> read;
  // Spawning only queues the reader; it first runs at the first poll() below.
  asio::co_spawn(loop, [&]() -> core::awaitable<void> {
    while (auto entry = co_await reader->pop()) read.push_back(entry->message);
  }, asio::detached);

  std::vector<std::string> all;
  for (int i = 1; i <= 250; ++i) {
    all.push_back("m" + std::to_string(i));
    manager.info(all.back());
    // Polling after every entry lets the reader empty its queue each time, while nobody takes from
    // the idle one and it fills up.
    loop.poll();
  }
  EXPECT_EQ(read, all);
  ASSERT_EQ(idle->size(), LogManager::SUBSCRIBER_CAPACITY);
  // A full queue keeps its oldest entries and turns new ones away, so m1 to m200 are here and m201
  // to m250 are lost to this subscriber.
  for (int i = 1; i <= 200; ++i) EXPECT_EQ(idle->try_pop()->message, "m" + std::to_string(i));
  manager.unsubscribe(idle);
  manager.unsubscribe(reader);
  // Closing lets the reader's pop() come back empty, which ends its loop. The poll that follows
  // gives it the chance to finish while the locals it refers to still exist.
  reader->close();
  loop.poll();
}

TEST_F(LogHub, StalledLoopHoldsNoMoreThanTheQueueBound) {
  LogManager manager(clock());
  asio::io_context loop;
  auto queue = manager.subscribe(loop.get_executor());
  // Nothing runs the loop while 1000 entries arrive.
  for (int i = 1; i <= 1000; ++i) manager.info("m" + std::to_string(i));
  // poll() returns how many handlers it ran, so this bounds the work waiting on the loop and not
  // just the finished queue. One handler per entry would make it 1000.
  EXPECT_LE(loop.poll(), LogManager::SUBSCRIBER_CAPACITY);
  ASSERT_EQ(queue->size(), LogManager::SUBSCRIBER_CAPACITY);
  EXPECT_EQ(queue->try_pop()->message, "m1");
  manager.unsubscribe(queue);
}

TEST_F(LogHub, UnsubscribedQueueGetsNothingMore) {
  LogManager manager(clock());
  asio::io_context loop;
  auto kept = manager.subscribe(loop.get_executor());
  auto gone = manager.subscribe(loop.get_executor());
  manager.unsubscribe(gone);
  manager.unsubscribe(gone);  // a second time is ignored
  asio::io_context other;
  // A queue that was never subscribed here, on another loop, must be ignored just like a second
  // unsubscribe.
  manager.unsubscribe(std::make_shared<LogManager::Queue>(other.get_executor(), 1));
  manager.info("dopo");
  // Runs pending deliveries first, so that an empty queue means nothing was sent to it rather than
  // nothing has arrived yet.
  loop.poll();
  EXPECT_EQ(gone->size(), 0u);
  EXPECT_EQ(kept->size(), 1u);
  manager.unsubscribe(kept);
}

TEST_F(LogHub, EntryFromAnotherThreadWakesTheWaitingTaskOnTheLoop) {
  LogManager manager(clock());
  asio::io_context loop;
  auto queue = manager.subscribe(loop.get_executor());
  std::optional<LogEntry> received;
  std::thread::id consumer_thread;
  // If the wake-up is lost, this ends run() after 20 seconds and the check on the received entry
  // fails, instead of the test hanging.
  asio::steady_timer give_up(loop, std::chrono::seconds(20));
  // The handler runs on expiry and on cancellation alike, so the consumer's cancel() is also what
  // stops the loop in the good case.
  give_up.async_wait([&](auto) { loop.stop(); });

  asio::co_spawn(loop, [&]() -> core::awaitable<void> {
    received = co_await queue->pop();
    consumer_thread = std::this_thread::get_id();
    give_up.cancel();
  }, asio::detached);
  loop.poll();  // the consumer is now parked on the empty queue

  std::thread producer([&] { manager.warn("dal thread di lavoro", "R58M1"); });
  loop.run();
  producer.join();

  ASSERT_TRUE(received);
  EXPECT_EQ(received->message, "dal thread di lavoro");
  EXPECT_EQ(received->serial, "R58M1");
  // The loop runs on the test's own thread, so the consumer must resume here and not on the
  // producer's thread.
  EXPECT_EQ(consumer_thread, std::this_thread::get_id());
  manager.unsubscribe(queue);
}

TEST_F(LogHub, ManyThreadsLogWithoutLosingHistory) {
  LogManager manager(clock());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&manager, t] {
      for (int i = 0; i < 200; ++i) manager.info(std::to_string(t) + ":" + std::to_string(i));
    });
  for (auto& th : threads) th.join();
  // 8 threads times 200 entries is 1600, below the history bound of 2000, so any shortfall is a
  // lost entry and not normal trimming.
  EXPECT_EQ(manager.history(0).size(), 1600u);
}

}  // namespace
}  // namespace tessaro::logging
