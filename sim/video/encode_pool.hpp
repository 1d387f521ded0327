// The small thread pool that renders and encodes video off the io thread,
// and the way a coroutine hands it one piece of work.
#pragma once

#include "phone/sim_stream.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <utility>

namespace tessaro::sim {

// Created on first use with a few threads (at most 4, at least 2).
boost::asio::thread_pool& encode_pool();

// Runs work() on the pool and resumes the caller on its own executor with the
// result (or the exception work threw). The caller's executor is kept busy
// meanwhile so its loop does not run out of work.
template <class T, class Work>
awaitable<T> run_on_encode_pool(Work work) {
    auto initiate = [](auto handler, Work work) {
        auto guard = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        boost::asio::post(encode_pool(), [handler = std::move(handler), work = std::move(work),
                                          guard = std::move(guard)]() mutable {
            std::exception_ptr error;
            T result{};
            try {
                result = work();
            } catch (...) {
                error = std::current_exception();
            }
            auto executor = guard.get_executor();
            boost::asio::post(executor, [handler = std::move(handler), error, result = std::move(result),
                                         guard = std::move(guard)]() mutable {
                std::move(handler)(error, std::move(result));
            });
        });
    };
    co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(std::exception_ptr, T)>(
        initiate, boost::asio::use_awaitable, std::move(work));
}

}  // namespace tessaro::sim
