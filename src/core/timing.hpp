// Waiting helpers: a cancellable sleep, a time limit around an operation,
// and running several operations side by side until all have ended.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/asio.hpp"
#include "core/task.hpp"

namespace tessaro::core {

using duration = std::chrono::steady_clock::duration;

// Cancellable (throws operation_aborted).
awaitable<void> sleep(duration d);

namespace detail {
// Runs `op` as a task of its own and waits up to `limit` for it. On time-out
// the task is cancelled and has unwound before this returns false. When the
// caller is cancelled, the task is cancelled, waited for, and the
// cancellation is rethrown. An exception of the task that ended in time is
// rethrown.
awaitable<bool> run_with_limit(awaitable<void> op, duration limit);
}  // namespace detail

// The value of `op`, or nullopt when it did not finish within `limit` (it is
// cancelled and has unwound by then).
template <class T>
awaitable<std::optional<T>> with_timeout(awaitable<T> op, duration limit) {
    auto value = std::make_shared<std::optional<T>>();
    auto store = [](awaitable<T> inner, std::shared_ptr<std::optional<T>> out) -> awaitable<void> {
        out->emplace(co_await std::move(inner));
    };
    co_await detail::run_with_limit(store(std::move(op), value), limit);
    // A value produced in the same turn as the time-out still counts.
    co_return std::move(*value);
}

// True when `op` finished within `limit`; otherwise it is cancelled and has
// unwound before this returns false.
awaitable<bool> with_timeout(awaitable<void> op, duration limit);

// Runs every operation concurrently and waits for all of them. Slot i holds
// what escaped operation i (null when it succeeded). Cancelling gather
// cancels all operations and waits for them to unwind.
awaitable<std::vector<std::exception_ptr>> gather(std::vector<std::function<awaitable<void>()>> operations);

}  // namespace tessaro::core
