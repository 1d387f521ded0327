// Time limits and gather run each operation as a Task of its own, so that
// it can be cancelled alone and waited for until it has unwound.
#include "core/timing.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace tessaro::core {

awaitable<void> sleep(duration d) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, d);
    co_await timer.async_wait(use_awaitable);
}

namespace {

awaitable<void> capture_outcome(awaitable<void> op, std::shared_ptr<std::exception_ptr> outcome) {
    try {
        co_await std::move(op);
    } catch (...) {
        *outcome = std::current_exception();
    }
}

// Waits until every task has ended, even when the calling coroutine is being
// cancelled: its cancellation is already known and must not cut this wait.
awaitable<void> wait_all_unwound(const std::vector<Task>& tasks) {
    for (const Task& t : tasks) {
        while (!t.done()) {
            try {
                co_await t.join();
            } catch (const boost::system::system_error&) {
                // Another cancellation of the caller; keep waiting.
            }
        }
    }
}

}  // namespace

namespace detail {

awaitable<bool> run_with_limit(awaitable<void> op, duration limit) {
    auto outcome = std::make_shared<std::exception_ptr>();
    auto ex = co_await asio::this_coro::executor;
    std::vector<Task> tasks;
    tasks.push_back(Task::spawn_awaitable(ex, capture_outcome(std::move(op), outcome)));
    std::exception_ptr caller_error;
    bool in_time = false;
    try {
        in_time = co_await tasks[0].join(limit);
    } catch (...) {
        caller_error = std::current_exception();
    }
    if (caller_error || !in_time) {
        for (Task& t : tasks) t.cancel();
        // A cancelled caller must still wait here: switch off the throwing
        // at every co_await for the wait, and back on before rethrowing.
        const bool throws = co_await asio::this_coro::throw_if_cancelled();
        co_await asio::this_coro::throw_if_cancelled(false);
        co_await wait_all_unwound(tasks);
        co_await asio::this_coro::throw_if_cancelled(throws);
        if (caller_error) std::rethrow_exception(caller_error);
    }
    if (!in_time) co_return false;
    if (*outcome) std::rethrow_exception(*outcome);
    co_return true;
}

}  // namespace detail

awaitable<bool> with_timeout(awaitable<void> op, duration limit) {
    return detail::run_with_limit(std::move(op), limit);
}

awaitable<std::vector<std::exception_ptr>> gather(std::vector<std::function<awaitable<void>()>> operations) {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::shared_ptr<std::exception_ptr>> outcomes;
    std::vector<Task> tasks;
    for (auto& make_op : operations) {
        outcomes.push_back(std::make_shared<std::exception_ptr>());
        auto body = [make_op = std::move(make_op), out = outcomes.back()]() -> awaitable<void> {
            co_await capture_outcome(make_op(), out);
        };
        tasks.push_back(Task::spawn(ex, std::move(body)));
    }
    std::exception_ptr caller_error;
    try {
        for (const Task& t : tasks) co_await t.join();
    } catch (...) {
        caller_error = std::current_exception();
    }
    if (caller_error) {
        for (Task& t : tasks) t.cancel();
        const bool throws = co_await asio::this_coro::throw_if_cancelled();
        co_await asio::this_coro::throw_if_cancelled(false);
        co_await wait_all_unwound(tasks);
        co_await asio::this_coro::throw_if_cancelled(throws);
        std::rethrow_exception(caller_error);
    }
    std::vector<std::exception_ptr> result;
    result.reserve(outcomes.size());
    for (auto& out : outcomes) result.push_back(*out);
    co_return result;
}

}  // namespace tessaro::core
