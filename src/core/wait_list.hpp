// The queue of parked coroutines under the mutex, semaphore, event and
// queues: FIFO wake-ups that a cancelled or timed-out waiter leaves at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>

#include "core/asio.hpp"

namespace tessaro::core::detail {

struct Waiter;  // lives in the parked coroutine's frame

// Not thread-safe. A wake-up is remembered by the waiter itself, so a waiter
// woken and then cancelled before it runs still reports the wake-up (a
// handed-over lock or permit is never lost).
class WaitList {
public:
    WaitList() = default;
    WaitList(const WaitList&) = delete;
    WaitList& operator=(const WaitList&) = delete;

    bool empty() const { return waiters_.empty(); }
    std::size_t size() const { return waiters_.size(); }

    // Wakes the longest waiter; false when nobody waits.
    bool wake_one();
    void wake_all();

private:
    friend struct Waiter;
    std::list<Waiter*> waiters_;
};

// Parks the calling coroutine in `list` until it is woken (true) or the
// deadline passes (false). Throws operation_aborted when the coroutine is
// cancelled before a wake-up reached it.
awaitable<bool> park(WaitList& list,
                     std::chrono::steady_clock::time_point deadline =
                         std::chrono::steady_clock::time_point::max());

// now + limit without overflow.
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::duration limit);

}  // namespace tessaro::core::detail
