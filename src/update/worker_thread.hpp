// Runs the updater's blocking calls (the manifest fetch, the download) on a
// worker thread and resumes the awaiting coroutine on its own executor.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/asio.hpp"

namespace tessaro::update {

// Two threads: one download and one manifest fetch can run side by side.
boost::asio::thread_pool& update_workers();

template <class F>
core::awaitable<std::invoke_result_t<F>> on_worker_thread(F fn) {
  using Result = std::invoke_result_t<F>;
  // co_spawn's completion is delivered through the awaiting coroutine's
  // executor, so the caller resumes on its loop.
  // Named, not a temporary inside the co_await: g++ 12 destroys such a
  // lambda's captures twice.
  auto task = [fn = std::move(fn)]() mutable -> core::awaitable<Result> { co_return fn(); };
  Result result = co_await boost::asio::co_spawn(update_workers(), std::move(task), core::use_awaitable);
  co_return result;
}

}  // namespace tessaro::update
