// Test helper: runs one coroutine on a fresh io_context until it completes.
#pragma once

#include <chrono>
#include <exception>
#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "core/asio.hpp"

namespace tessaro::core::testing {

// Fails the test instead of hanging when the coroutine is stuck (a lost
// wake-up); the bound is a safety net, not a timing check.
inline void run_loop(const std::function<awaitable<void>(Executor)>& body) {
    asio::io_context context;
    bool finished = false;
    std::exception_ptr error;
    asio::co_spawn(context, body(context.get_executor()), [&](std::exception_ptr e) {
        finished = true;
        error = e;
        context.stop();
    });
    context.run_for(std::chrono::seconds(60));
    ASSERT_TRUE(finished) << "the test coroutine never completed";
    if (error) std::rethrow_exception(error);
}

// Lets every handler that is ready run before the caller goes on.
inline awaitable<void> settle(int rounds = 8) {
    for (int i = 0; i < rounds; ++i) {
        auto ex = co_await asio::this_coro::executor;
        co_await asio::post(ex, use_awaitable);
    }
}

}  // namespace tessaro::core::testing

// ASSERT_* returns from the function, which a coroutine cannot: this ends
// the test coroutine with co_return instead.
#define CO_ASSERT(condition)                                   \
    do {                                                       \
        if (!(condition)) {                                    \
            ADD_FAILURE() << "assertion failed: " #condition;  \
            co_return;                                         \
        }                                                      \
    } while (false)
