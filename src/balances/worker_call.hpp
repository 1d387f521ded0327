// Blocking calls (the ledger POST) on a small worker pool, so that the
// service loop keeps running while they wait.
#pragma once

#include <functional>

#include <boost/asio/thread_pool.hpp>

#include "core/asio.hpp"
#include "core/pool_call.hpp"

namespace tessaro::balances {

boost::asio::thread_pool& worker_pool();

// Runs `call` on the pool and resumes the caller on its own executor.
template <class R>
core::awaitable<R> on_worker(std::function<R()> call) {
  R result = co_await core::call_on_pool(worker_pool(), std::move(call));
  co_return result;
}

}  // namespace tessaro::balances
