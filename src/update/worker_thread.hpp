// Runs the updater's blocking calls (the manifest fetch, the download) on a
// worker thread and resumes the awaiting coroutine on its own executor.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/thread_pool.hpp>

#include "core/asio.hpp"
#include "core/pool_call.hpp"

namespace tessaro::update {

// Two threads: one download and one manifest fetch can run side by side.
boost::asio::thread_pool& update_workers();

template <class F>
core::awaitable<std::invoke_result_t<F>> on_worker_thread(F fn) {
  std::invoke_result_t<F> result = co_await core::call_on_pool(update_workers(), std::move(fn));
  co_return result;
}

}  // namespace tessaro::update
