// Test helpers: run one test coroutine on a fresh io_context until it
// completes, let ready handlers run, wait for a condition, and assert inside
// a coroutine.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "core/asio.hpp"
#include "core/timing.hpp"

namespace tessaro::test_support {

// `body(executor)` gives the test coroutine; its value, if any, is returned.
// A coroutine that never completes (a lost wake-up) fails the test instead of
// hanging it; the bound is a safety net, not a timing check.
template <class Body>
auto run_loop(Body&& body) {
    using Result = typename std::invoke_result_t<Body&, core::Executor>::value_type;
    boost::asio::io_context context;
    bool finished = false;
    std::exception_ptr error;
    if constexpr (std::is_void_v<Result>) {
        boost::asio::co_spawn(context, body(context.get_executor()), [&](std::exception_ptr e) {
            finished = true;
            error = e;
            context.stop();
        });
        context.run_for(std::chrono::seconds(60));
        ASSERT_TRUE(finished) << "the test coroutine never completed";
        if (error) std::rethrow_exception(error);
    } else {
        std::optional<Result> result;
        boost::asio::co_spawn(context, body(context.get_executor()), [&](std::exception_ptr e, Result value) {
            finished = true;
            error = e;
            if (!e) result = std::move(value);
            context.stop();
        });
        context.run_for(std::chrono::seconds(60));
        if (error) std::rethrow_exception(error);
        if (!finished) throw std::runtime_error("the test coroutine never completed");
        return std::move(*result);
    }
}

// Lets every handler that is ready run before the caller goes on.
inline core::awaitable<void> settle(int rounds = 8) {
    for (int i = 0; i < rounds; ++i) {
        auto ex = co_await boost::asio::this_coro::executor;
        co_await boost::asio::post(ex, core::use_awaitable);
    }
}

// Polls a condition that the loop makes true soon; false when it still does
// not hold after `limit`, a generous bound that only turns a hang into a
// failure.
inline core::awaitable<bool> wait_until(std::function<bool()> ready,
                                        core::duration limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (ready()) co_return true;
        if (std::chrono::steady_clock::now() > deadline) co_return false;
        co_await core::sleep(std::chrono::milliseconds(5));
    }
}

}  // namespace tessaro::test_support

// ASSERT_* returns from the function, which a coroutine cannot: this ends
// the test coroutine with co_return instead.
#define CO_ASSERT(condition)                                   \
    do {                                                       \
        if (!(condition)) {                                    \
            ADD_FAILURE() << "assertion failed: " #condition;  \
            co_return;                                         \
        }                                                      \
    } while (false)
