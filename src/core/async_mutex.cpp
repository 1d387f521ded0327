// FIFO hand-over: unlocking passes ownership to the first waiter directly,
// so a newcomer calling try_lock() cannot overtake the queue.
#include "core/async_mutex.hpp"

namespace tessaro::core {

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
    }
    return *this;
}

void AsyncMutex::Guard::unlock() {
    if (auto* m = std::exchange(mutex_, nullptr)) m->release();
}

void AsyncMutex::release() {
    // A woken waiter owns the lock from here on, so locked_ stays true.
    if (!waiters_.wake_one()) locked_ = false;
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(this);
}

awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    if (!locked_) {
        locked_ = true;
        co_return Guard(this);
    }
    co_await detail::park(waiters_);
    co_return Guard(this);
}

awaitable<std::optional<AsyncMutex::Guard>> AsyncMutex::lock_for(duration wait_limit) {
    if (!locked_) {
        locked_ = true;
        co_return Guard(this);
    }
    // (g++ 12 miscompiles a co_await inside the if condition.)
    const bool woken = co_await detail::park(waiters_, detail::deadline_after(wait_limit));
    if (!woken) co_return std::nullopt;
    co_return Guard(this);
}

}  // namespace tessaro::core
