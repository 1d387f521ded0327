// Blocking calls (the ledger POST) on a small worker pool, so that the
// service loop keeps running while they wait.
#pragma once

#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/asio.hpp"

namespace tessaro::balances {

boost::asio::thread_pool& worker_pool();

// Runs `call` on the pool and resumes the caller on its own executor.
template <class R>
core::awaitable<R> on_worker(std::function<R()> call) {
  auto body = [](std::function<R()> f) -> core::awaitable<R> { co_return f(); };
  co_return co_await boost::asio::co_spawn(worker_pool(), body(std::move(call)), core::use_awaitable);
}

}  // namespace tessaro::balances
