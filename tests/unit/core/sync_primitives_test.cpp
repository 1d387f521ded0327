// The mutex, semaphore, event and queues: hand-over order, waiters that are
// cancelled or give up, and wake-ups that must not get lost.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/async_mutex.hpp"
#include "core/bounded_queue.hpp"
#include "core/event.hpp"
#include "core/latest_queue.hpp"
#include "core/semaphore.hpp"
#include "core/task.hpp"
#include "core/timing.hpp"
#include "run_loop.hpp"

namespace tessaro::core {
namespace {

using namespace std::chrono_literals;
using test_support::run_loop;
using test_support::settle;

// Drives each primitive with tasks on a single-threaded loop, so the test decides what happens in
// which turn. Tests with waiting tasks spawn them, call settle() so that they run until they
// block, then release, signal, push or cancel, and join before reading the results. Between two
// statements without a co_await no other coroutine runs, which is how a cancel is placed right
// after a hand-over. Guards and permits sit in optionals, so reset() is the release.
TEST(AsyncMutex, HandsTheLockToWaitersInArrivalOrder) {
    run_loop([](Executor ex) -> awaitable<void> {
        AsyncMutex mutex;
        std::vector<int> order;
        auto first = mutex.try_lock();
        EXPECT_TRUE(first.has_value());
        std::vector<Task> waiters;
        for (int i = 1; i <= 3; ++i)
            waiters.push_back(Task::spawn(ex, [&mutex, &order, i]() -> awaitable<void> {
                auto guard = co_await mutex.lock();
                order.push_back(i);
                // Keeps the lock for several turns, so the later waiters really stay queued and a
                // second holder would have time to slip in.
                co_await settle();
            }));
        co_await settle();
        EXPECT_EQ(mutex.waiting(), 3u);
        first.reset();
        // The lock went to waiter 1 directly: a newcomer cannot overtake.
        EXPECT_TRUE(mutex.locked());
        EXPECT_FALSE(mutex.try_lock().has_value());
        for (auto& w : waiters) co_await w.join();
        EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
        EXPECT_FALSE(mutex.locked());
    });
}

TEST(AsyncMutex, CancelledWaiterNeverGetsTheLockAndLaterWaitersDo) {
    run_loop([](Executor ex) -> awaitable<void> {
        AsyncMutex mutex;
        auto holder = mutex.try_lock();
        bool cancelled_got_it = false;
        bool later_got_it = false;
        Task cancelled = Task::spawn(ex, [&]() -> awaitable<void> {
            // A cancelled wait leaves by exception, so the flag below is set only if the lock was
            // really obtained.
            auto guard = co_await mutex.lock();
            cancelled_got_it = true;
        });
        Task later = Task::spawn(ex, [&]() -> awaitable<void> {
            auto guard = co_await mutex.lock();
            later_got_it = true;
        });
        co_await settle();
        cancelled.cancel();
        co_await cancelled.join();
        EXPECT_EQ(mutex.waiting(), 1u);  // the cancelled waiter left the queue
        // Released only after the cancelled waiter, which was first in line, has gone. Handing the
        // lock to it would leave the later one waiting.
        holder.reset();
        co_await later.join();
        EXPECT_FALSE(cancelled_got_it);
        EXPECT_TRUE(later_got_it);
        EXPECT_FALSE(mutex.locked());
        // Cancellation ends a task but is not kept as its error.
        EXPECT_EQ(cancelled.error(), nullptr);
    });
}

TEST(AsyncMutex, WaiterCancelledRightAfterTheHandOverPassesTheLockOn) {
    run_loop([](Executor ex) -> awaitable<void> {
        AsyncMutex mutex;
        auto holder = mutex.try_lock();
        Task doomed = Task::spawn(ex, [&]() -> awaitable<void> {
            auto guard = co_await mutex.lock();
            // Far longer than the 60 seconds run_loop allows, so a lost cancel fails the test
            // instead of passing late.
            co_await sleep(1h);
        });
        bool next_got_it = false;
        Task next = Task::spawn(ex, [&]() -> awaitable<void> {
            auto guard = co_await mutex.lock();
            next_got_it = true;
        });
        co_await settle();
        // Same turn: the lock is handed to `doomed`, which is then cancelled
        // before it could run.
        holder.reset();
        doomed.cancel();
        co_await doomed.join();
        // Ends only if the lock given to the cancelled task was passed on; otherwise this join
        // would hang.
        co_await next.join();
        EXPECT_TRUE(next_got_it);
        EXPECT_FALSE(mutex.locked());
    });
}

TEST(AsyncMutex, LockForGivesUpAfterTheLimitAndLeavesTheMutexUsable) {
    run_loop([](Executor) -> awaitable<void> {
        AsyncMutex mutex;
        auto holder = mutex.try_lock();
        // The holder is this same coroutine, which cannot release while it waits here, so the
        // limit is bound to expire.
        auto late = co_await mutex.lock_for(20ms);
        EXPECT_FALSE(late.has_value());
        // An entry left behind would receive the lock at the next release, with nobody there to
        // unlock it.
        EXPECT_EQ(mutex.waiting(), 0u);
        holder.reset();
        EXPECT_FALSE(mutex.locked());
        auto again = co_await mutex.lock_for(20ms);
        EXPECT_TRUE(again.has_value());
        EXPECT_TRUE(mutex.locked());
    });
}

TEST(AsyncMutex, GuardIsReleasedWhenItsHolderIsCancelled) {
    run_loop([](Executor ex) -> awaitable<void> {
        AsyncMutex mutex;
        Task holder = Task::spawn(ex, [&]() -> awaitable<void> {
            auto guard = co_await mutex.lock();
            co_await sleep(1h);
        });
        co_await settle();
        EXPECT_TRUE(mutex.locked());
        holder.cancel();
        // The guard is destroyed while the body unwinds, and join() returns after that, so the
        // mutex can be checked without another settle().
        EXPECT_TRUE(co_await holder.join());
        EXPECT_FALSE(mutex.locked());
    });
}

TEST(AsyncSemaphore, CancelledWaiterTakesNoPermit) {
    run_loop([](Executor ex) -> awaitable<void> {
        AsyncSemaphore sem(ex, 2);
        auto a = sem.try_acquire();
        // With one of the two permits still free, this acquire does not have to wait.
        auto b = co_await sem.acquire();
        EXPECT_EQ(sem.available(), 0u);
        EXPECT_FALSE(sem.try_acquire().has_value());
        bool cancelled_got_one = false;
        bool later_got_one = false;
        Task cancelled = Task::spawn(ex, [&]() -> awaitable<void> {
            auto p = co_await sem.acquire();
            cancelled_got_one = true;
        });
        Task later = Task::spawn(ex, [&]() -> awaitable<void> {
            auto p = co_await sem.acquire();
            later_got_one = true;
        });
        co_await settle();
        cancelled.cancel();
        co_await cancelled.join();
        // Frees a single permit. If the cancelled waiter, queued first, still counted, the later
        // one would get nothing.
        a.reset();
        co_await later.join();
        EXPECT_FALSE(cancelled_got_one);
        EXPECT_TRUE(later_got_one);
        // Two permits, one still held by b: a's permit went to the later waiter and came back when
        // that task ended.
        EXPECT_EQ(sem.available(), 1u);  // the later waiter gave its permit back
        EXPECT_EQ(sem.waiting(), 0u);
    });
}

TEST(AsyncEvent, SetReleasesWaitersEvenWhenClearedAtOnce) {
    run_loop([](Executor ex) -> awaitable<void> {
        AsyncEvent event(ex);
        int released = 0;
        std::vector<Task> waiters;
        for (int i = 0; i < 2; ++i)
            waiters.push_back(Task::spawn(ex, [&]() -> awaitable<void> {
                co_await event.wait();
                ++released;
            }));
        co_await settle();
        event.set();
        // Both calls fall in one turn, so the waiters resume with the flag already off. Waiters
        // that checked the flag again on resuming would go back to sleep.
        event.clear();  // before the waiters had a chance to run
        for (auto& w : waiters) co_await w.join();
        EXPECT_EQ(released, 2);
        event.set();
        co_await event.wait();  // already set: returns at once
        EXPECT_TRUE(event.is_set());
    });
}

TEST(AsyncEvent, WaitIsCancellable) {
    run_loop([](Executor ex) -> awaitable<void> {
        AsyncEvent event(ex);
        Task waiter = Task::spawn(ex, [&]() -> awaitable<void> { co_await event.wait(); });
        co_await settle();
        // Nothing calls set() here, so the cancel is the only way for the wait to end.
        waiter.cancel();
        EXPECT_TRUE(co_await waiter.join());
        EXPECT_EQ(waiter.error(), nullptr);
    });
}

TEST(LatestQueue, NewItemReplacesTheWaitingOne) {
    run_loop([](Executor ex) -> awaitable<void> {
        LatestQueue<std::string> queue(ex);
        queue.push("frame 1");
        queue.push("frame 2");
        queue.push("frame 3");
        // At most one item waits, so the first two frames are gone for good.
        EXPECT_EQ(co_await queue.pop(), std::optional<std::string>("frame 3"));
        EXPECT_FALSE(queue.has_item());

        // A consumer already waiting gets the newest item pushed before it ran.
        std::vector<std::string> seen;
        Task consumer = Task::spawn(ex, [&]() -> awaitable<void> {
            for (;;) {
                auto item = co_await queue.pop();
                if (!item) break;
                seen.push_back(*item);
            }
        });
        co_await settle();
        queue.push("frame 4");
        queue.push("frame 5");
        // Gives the consumer its turn to take frame 5; without it "last" would replace that frame
        // as well.
        co_await settle();
        queue.push("last");
        // Closing keeps the item that is already waiting, so "last" still arrives, and pop() then
        // gives an empty optional. The push after it is ignored.
        queue.close();
        queue.push("after close");
        co_await consumer.join();
        EXPECT_EQ(seen, (std::vector<std::string>{"frame 5", "last"}));
        EXPECT_EQ(co_await queue.pop(), std::nullopt);
    });
}

TEST(BoundedQueue, DropsTheNewestWhenFullAndDrainsAfterClose) {
    run_loop([](Executor ex) -> awaitable<void> {
        BoundedQueue<int> queue(ex, 2);
        EXPECT_TRUE(queue.try_push(1));
        EXPECT_TRUE(queue.try_push(2));
        // A full queue refuses the new item and leaves 1 and 2 in place.
        EXPECT_FALSE(queue.try_push(3));
        EXPECT_EQ(queue.size(), 2u);
        EXPECT_EQ(co_await queue.pop(), std::optional<int>(1));
        // Popping 1 freed a slot, so the queue now holds 2 and 4, which are still delivered after
        // close().
        EXPECT_TRUE(queue.try_push(4));
        queue.close();
        EXPECT_FALSE(queue.try_push(5));
        EXPECT_EQ(co_await queue.pop(), std::optional<int>(2));
        EXPECT_EQ(co_await queue.pop(), std::optional<int>(4));
        EXPECT_EQ(co_await queue.pop(), std::nullopt);
    });
}

TEST(BoundedQueue, WaitingConsumerGetsItemsAndEndsOnClose) {
    run_loop([](Executor ex) -> awaitable<void> {
        BoundedQueue<int> queue(ex, 4);
        std::vector<int> seen;
        bool ended = false;
        Task consumer = Task::spawn(ex, [&]() -> awaitable<void> {
            for (;;) {
                auto item = co_await queue.pop();
                if (!item) break;
                seen.push_back(*item);
            }
            ended = true;
        });
        co_await settle();
        // Both pushes and the close happen before the consumer gets a turn, so after waking it
        // must take 7 and 8 and only then see the end.
        EXPECT_TRUE(queue.try_push(7));
        EXPECT_TRUE(queue.try_push(8));
        queue.close();
        co_await consumer.join();
        EXPECT_EQ(seen, (std::vector<int>{7, 8}));
        EXPECT_TRUE(ended);
    });
}

}  // namespace
}  // namespace tessaro::core
