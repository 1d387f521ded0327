// A handle to a coroutine running on an executor: cancel it, ask whether it
// ended, join it with a time limit, and read the exception that escaped it.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "core/asio.hpp"

namespace tessaro::core {

// Copies of a Task share one state. Dropping every handle does not cancel the
// coroutine: it runs on, detached. All calls belong on the executor's thread.
class Task {
public:
    using duration = std::chrono::steady_clock::duration;

    Task() = default;  // an empty handle: done() and join() report an ended task

    // Starts `body` on `ex` (it begins running once the executor gets to it).
    static Task spawn(Executor ex, std::function<awaitable<void>()> body, std::string name = {});
    // Same, for a coroutine that is already built (a lambda coroutine's
    // captures must outlive it: prefer spawn() for lambdas).
    static Task spawn_awaitable(Executor ex, awaitable<void> body, std::string name = {});

    // Asks the coroutine to end: a terminal cancellation reaches the wait it
    // is in (or its next one), so it unwinds and its clean-up runs. Harmless
    // on an ended task and when called again.
    void cancel();

    bool valid() const { return state_ != nullptr; }
    bool done() const;
    // True once cancel() was called (whether or not the task had ended then).
    bool cancel_requested() const;

    // Waits until the task ends or `limit` has passed; true when it ended.
    // The wait itself is cancellable (it throws operation_aborted then).
    awaitable<bool> join(duration limit = duration::max()) const;

    // The exception that ended the task, except a cancellation
    // (operation_aborted), which counts as a normal end. Nothing is logged.
    std::exception_ptr error() const;

    const std::string& name() const;

    struct State;

private:
    explicit Task(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// True for the cancellation of the calling coroutine (operation_aborted),
// which catch-alls must let through so that the coroutine unwinds.
bool is_cancellation(const std::exception& e);

}  // namespace tessaro::core
