// A manual-reset event for coroutines on one event loop.
#pragma once

#include "core/asio.hpp"
#include "core/wait_list.hpp"

namespace tessaro::core {

// set() releases every current waiter, even when clear() follows before they
// run; later wait() calls return at once until clear(). Not thread-safe.
class AsyncEvent {
public:
    explicit AsyncEvent(Executor ex) : ex_(std::move(ex)) {}
    AsyncEvent(const AsyncEvent&) = delete;
    AsyncEvent& operator=(const AsyncEvent&) = delete;

    void set();
    void clear() { set_ = false; }
    bool is_set() const { return set_; }

    // Cancellable (throws operation_aborted).
    awaitable<void> wait();

    Executor get_executor() const { return ex_; }

private:
    Executor ex_;
    bool set_ = false;
    detail::WaitList waiters_;
};

}  // namespace tessaro::core
