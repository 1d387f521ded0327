// A FIFO mutex for coroutines on one event loop, with an optional limit on
// how long a caller waits for it.
#pragma once

#include <chrono>
#include <optional>
#include <utility>

#include "core/asio.hpp"
#include "core/wait_list.hpp"

namespace tessaro::core {

// Not thread-safe: every call belongs on the loop's thread. The mutex must
// outlive its guards and its waiters. Unlocking hands the lock straight to
// the longest waiter; a waiter that is cancelled or gives up leaves the queue
// at once and is never handed the lock.
class AsyncMutex {
public:
    using duration = std::chrono::steady_clock::duration;

    // Owns the lock while alive; movable, unlocks on destruction or unlock().
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }

        void unlock();
        bool owns_lock() const { return mutex_ != nullptr; }
        explicit operator bool() const { return owns_lock(); }

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
        AsyncMutex* mutex_ = nullptr;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Waits as long as it takes; cancellable (throws operation_aborted).
    awaitable<Guard> lock();
    // nullopt when the lock was not free within `wait_limit`; cancellable.
    awaitable<std::optional<Guard>> lock_for(duration wait_limit);
    std::optional<Guard> try_lock();

    bool locked() const { return locked_; }
    // Coroutines queued for the lock.
    std::size_t waiting() const { return waiters_.size(); }

private:
    void release();

    bool locked_ = false;
    detail::WaitList waiters_;
};

}  // namespace tessaro::core
