// Tasks, time limits and gather: cancellation reaches the operation, its
// clean-up has run by the time the caller goes on, and errors are kept.
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/event.hpp"
#include "core/task.hpp"
#include "core/timing.hpp"
#include "run_loop.hpp"

namespace tessaro::core {
namespace {

using namespace std::chrono_literals;
using test_support::run_loop;
using test_support::settle;

// Records in its destructor that the coroutine holding it has unwound.
struct UnwindMark {
    // Points into the test's own frame, which has to outlive the coroutine because the destructor
    // writes through it.
    bool* unwound;
    ~UnwindMark() { *unwound = true; }
};

// The mark is a local of the coroutine, so the flag turns true only when this frame is torn down.
// No test waits 24 hours, so in practice that means by cancellation.
awaitable<void> sleep_forever(bool* unwound) {
    UnwindMark mark{unwound};
    co_await sleep(24h);
}

TEST(Task, CancelUnwindsTheBodyAndIsNotAnError) {
    run_loop([](Executor ex) -> awaitable<void> {
        bool unwound = false;
        Task task = Task::spawn(ex, [&]() -> awaitable<void> { co_await sleep_forever(&unwound); }, "sleeper");
        // Lets the body reach its sleep; cancelling earlier would exercise the case of a body that
        // never started.
        co_await settle();
        EXPECT_FALSE(task.done());
        task.cancel();
        EXPECT_TRUE(co_await task.join());
        EXPECT_TRUE(unwound);
        EXPECT_TRUE(task.cancel_requested());
        EXPECT_EQ(task.error(), nullptr);
        EXPECT_EQ(task.name(), "sleeper");
        task.cancel();  // harmless once ended
    });
}

TEST(Task, CancelBeforeTheFirstRunStopsTheBody) {
    run_loop([](Executor ex) -> awaitable<void> {
        bool ran = false;
        Task task = Task::spawn(ex, [&]() -> awaitable<void> {
            ran = true;
            co_return;
        });
        // There is no co_await since the spawn, so the body has not had a turn yet.
        task.cancel();
        EXPECT_TRUE(co_await task.join());
        EXPECT_FALSE(ran);
    });
}

TEST(Task, KeepsTheEscapedException) {
    run_loop([](Executor ex) -> awaitable<void> {
        Task task = Task::spawn(ex, []() -> awaitable<void> {
            // Suspends once, so that the exception leaves a resumed body and not its first run.
            co_await settle(1);
            throw std::runtime_error("boom");
        });
        // join() itself does not throw the task's exception; it is kept in error().
        co_await task.join();
        // Stops here on null, because rethrowing a null exception_ptr is undefined behaviour.
        CO_ASSERT(task.error() != nullptr);
        EXPECT_THROW(std::rethrow_exception(task.error()), std::runtime_error);
    });
}

TEST(Task, JoinWithLimitReportsWhetherTheTaskEnded) {
    run_loop([](Executor ex) -> awaitable<void> {
        AsyncEvent release(ex);
        Task task = Task::spawn(ex, [&]() -> awaitable<void> { co_await release.wait(); });
        // Nothing has set the event, so the limit expires. That ends only the wait: the task
        // itself goes on.
        EXPECT_FALSE(co_await task.join(10ms));
        EXPECT_FALSE(task.done());
        release.set();
        // One hour is beyond run_loop's own bound, so a true result must come from the task
        // ending.
        EXPECT_TRUE(co_await task.join(1h));
        EXPECT_TRUE(co_await Task().join());  // an empty handle counts as ended
    });
}

TEST(Task, JoinIsCancellable) {
    run_loop([](Executor ex) -> awaitable<void> {
        bool unwound = false;
        Task endless = Task::spawn(ex, [&]() -> awaitable<void> { co_await sleep_forever(&unwound); });
        Task joiner = Task::spawn(ex, [&]() -> awaitable<void> { co_await endless.join(); });
        co_await settle();
        joiner.cancel();
        EXPECT_TRUE(co_await joiner.join());
        EXPECT_FALSE(endless.done());  // cancelling the joiner leaves the task alone
        // The task writes to a flag in this frame, so it is ended and joined before the frame goes
        // away.
        endless.cancel();
        co_await endless.join();
    });
}

TEST(WithTimeout, CancelsTheOperationAndWaitsForItToUnwind) {
    run_loop([](Executor) -> awaitable<void> {
        bool unwound = false;
        // For an operation without a value the result is a bool; one with a value gives an
        // optional, empty when the limit was hit.
        const bool in_time = co_await with_timeout(sleep_forever(&unwound), 10ms);
        EXPECT_FALSE(in_time);
        EXPECT_TRUE(unwound);  // already, not some time later

        bool value_unwound = false;
        auto slow_value = [](bool* flag) -> awaitable<int> {
            co_await sleep_forever(flag);
            co_return 1;
        };
        EXPECT_EQ(co_await with_timeout(slow_value(&value_unwound), 10ms), std::nullopt);
        EXPECT_TRUE(value_unwound);
    });
}

TEST(WithTimeout, GivesTheValueOrTheErrorOfAnOperationInTime) {
    run_loop([](Executor) -> awaitable<void> {
        auto quick = []() -> awaitable<std::string> { co_return "done"; };
        EXPECT_EQ(co_await with_timeout(quick(), 1h), std::optional<std::string>("done"));
        auto failing = []() -> awaitable<void> {
            // One suspension makes the error arrive while with_timeout is already waiting, not at
            // the first step.
            co_await settle(1);
            throw std::invalid_argument("bad");
        };
        bool threw = false;
        try {
            co_await with_timeout(failing(), 1h);
        } catch (const std::invalid_argument&) {
            threw = true;
        }
        EXPECT_TRUE(threw);
    });
}

TEST(WithTimeout, CancellingTheCallerCancelsTheOperationFirst) {
    run_loop([](Executor ex) -> awaitable<void> {
        bool unwound = false;
        bool unwound_when_caller_ended = false;
        Task caller = Task::spawn(ex, [&]() -> awaitable<void> {
            // Its destructor runs as the caller unwinds and copies the inner flag at that moment.
            // It yields true only if the operation had finished unwinding before its caller did.
            struct Check {
                bool* inner;
                bool* seen;
                ~Check() { *seen = *inner; }
            } check{&unwound, &unwound_when_caller_ended};
            co_await with_timeout(sleep_forever(&unwound), 1h);
        });
        co_await settle();
        caller.cancel();
        EXPECT_TRUE(co_await caller.join());
        EXPECT_TRUE(unwound_when_caller_ended);
        EXPECT_EQ(caller.error(), nullptr);
    });
}

TEST(Gather, WaitsForAllAndKeepsOneErrorSlotEach) {
    run_loop([](Executor) -> awaitable<void> {
        // The three end in the order 2, 1, 0, the reverse of their positions, so the error slots
        // must follow the position and not the order of completion.
        std::vector<int> finished;
        std::vector<std::function<awaitable<void>()>> ops;
        ops.push_back([&]() -> awaitable<void> {
            co_await sleep(20ms);
            finished.push_back(0);
        });
        ops.push_back([&]() -> awaitable<void> {
            co_await settle(1);
            finished.push_back(1);
            throw std::runtime_error("one");
        });
        ops.push_back([&]() -> awaitable<void> {
            finished.push_back(2);
            throw std::logic_error("two");
            // Never reached, but it makes the lambda a coroutine. Without it the throw would
            // happen in the plain call, before there is anything to await.
            co_return;
        });
        auto errors = co_await gather(std::move(ops));
        CO_ASSERT(errors.size() == 3u);
        EXPECT_EQ(errors[0], nullptr);
        EXPECT_THROW(std::rethrow_exception(errors[1]), std::runtime_error);
        EXPECT_THROW(std::rethrow_exception(errors[2]), std::logic_error);
        // Operation 0 finishes last, after both failures, so an error in one does not cancel the
        // others.
        EXPECT_EQ(finished.size(), 3u);
    });
}

TEST(Gather, CancellingItCancelsEveryOperation) {
    run_loop([](Executor ex) -> awaitable<void> {
        bool first = false, second = false;
        bool both_unwound_when_gather_ended = false;
        Task task = Task::spawn(ex, [&]() -> awaitable<void> {
            // Declared before the operations, so it is destroyed after them and after gather has
            // ended. It then records whether both sleepers had unwound; a single one is not
            // enough.
            struct Check {
                bool *a, *b, *seen;
                ~Check() { *seen = *a && *b; }
            } check{&first, &second, &both_unwound_when_gather_ended};
            std::vector<std::function<awaitable<void>()>> ops;
            ops.push_back([&]() -> awaitable<void> { co_await sleep_forever(&first); });
            ops.push_back([&]() -> awaitable<void> { co_await sleep_forever(&second); });
            co_await gather(std::move(ops));
        });
        // Both operations must have started, because a body that never ran has no mark to set its
        // flag.
        co_await settle();
        task.cancel();
        EXPECT_TRUE(co_await task.join());
        EXPECT_TRUE(both_unwound_when_gather_ended);
    });
}

}  // namespace
}  // namespace tessaro::core
