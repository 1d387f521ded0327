// Blocking calls (PowerShell, an HTTPS request, a download) on a thread pool,
// so that the service loop keeps running while they wait.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/asio.hpp"

namespace tessaro::core {

// Runs `fn` on `pool` and resumes the caller on its own executor with the
// result (or the exception `fn` threw). Once the result is handed over, the
// pool's thread holds nothing of the caller's loop: the call is destroyed
// before, and the caller's executor is kept without counting as work, so
// the loop may end as soon as the caller resumes. (A co_spawn onto the pool
// kept a work-counted executor of the loop until after the caller had
// resumed, which freed it under the pool's thread when the loop ended.)
template <class F>
awaitable<std::invoke_result_t<F>> call_on_pool(asio::thread_pool& pool, F fn) {
  using Result = std::invoke_result_t<F>;
  auto initiation = [&pool](auto handler, F call) {
    auto resume_on =
        asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.untracked);
    asio::post(pool, [call = std::move(call), handler = std::move(handler), resume_on]() mutable {
      std::exception_ptr error;
      std::optional<Result> result;
      {
        F running = std::move(call);
        try {
          result.emplace(running());
        } catch (...) {
          error = std::current_exception();
        }
      }
      asio::post(resume_on, [handler = std::move(handler), error, result = std::move(result)]() mutable {
        std::move(handler)(error, std::move(result));
      });
    });
  };
  std::optional<Result> result =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<Result>)>(
          initiation, use_awaitable, std::move(fn));
  co_return std::move(*result);
}

}  // namespace tessaro::core
