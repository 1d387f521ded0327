// The wake-up is recorded per waiter, so a set() followed at once by clear()
// still releases everybody who was waiting at the time of the set().
#include "core/event.hpp"

namespace tessaro::core {

void AsyncEvent::set() {
    set_ = true;
    waiters_.wake_all();
}

awaitable<void> AsyncEvent::wait() {
    if (set_) co_return;
    co_await detail::park(waiters_);
}

}  // namespace tessaro::core
