// Like the mutex, a released permit goes straight to the first waiter.
#include "core/semaphore.hpp"

namespace tessaro::core {

AsyncSemaphore::Permit& AsyncSemaphore::Permit::operator=(Permit&& other) noexcept {
    if (this != &other) {
        release();
        sem_ = std::exchange(other.sem_, nullptr);
    }
    return *this;
}

void AsyncSemaphore::Permit::release() {
    if (auto* s = std::exchange(sem_, nullptr)) s->give_back();
}

void AsyncSemaphore::give_back() {
    if (!waiters_.wake_one()) ++available_;
}

std::optional<AsyncSemaphore::Permit> AsyncSemaphore::try_acquire() {
    // Waiters come first: a permit is only free when nobody queues for it.
    if (available_ == 0 || !waiters_.empty()) return std::nullopt;
    --available_;
    return Permit(this);
}

awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
    if (auto permit = try_acquire()) co_return std::move(*permit);
    co_await detail::park(waiters_);
    co_return Permit(this);
}

}  // namespace tessaro::core
