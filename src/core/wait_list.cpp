// Parking is a timer wait: the timer gives the deadline, carries the
// coroutine's cancellation, and keeps the io_context running while parked.
#include "core/wait_list.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace tessaro::core::detail {

struct Waiter {
    Waiter(Executor ex, std::chrono::steady_clock::time_point deadline, WaitList& list)
        : timer(std::move(ex), deadline), list(&list) {
        position = list.waiters_.insert(list.waiters_.end(), this);
    }
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    ~Waiter() { leave(); }

    // Called by the list with the waiter already taken out of it.
    void wake() {
        woken = true;
        list = nullptr;
        timer.cancel();
    }
    void leave() {
        if (list) list->waiters_.erase(position);
        list = nullptr;
    }

    asio::steady_timer timer;
    WaitList* list;  // null once out of the list
    std::list<Waiter*>::iterator position;
    bool woken = false;
};

bool WaitList::wake_one() {
    if (waiters_.empty()) return false;
    Waiter* first = waiters_.front();
    waiters_.pop_front();
    first->wake();
    return true;
}

void WaitList::wake_all() {
    std::list<Waiter*> woken;
    woken.swap(waiters_);
    for (Waiter* w : woken) w->wake();
}

awaitable<bool> park(WaitList& list, std::chrono::steady_clock::time_point deadline) {
    auto ex = co_await asio::this_coro::executor;
    Waiter waiter(ex, deadline, list);
    auto [ec] = co_await waiter.timer.async_wait(asio::as_tuple(use_awaitable));
    if (waiter.woken) co_return true;  // even when a cancellation came later
    if (!ec) co_return false;          // the deadline passed; ~Waiter leaves the list
    throw boost::system::system_error(asio::error::operation_aborted);
}

std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::duration limit) {
    using clock = std::chrono::steady_clock;
    const auto now = clock::now();
    if (limit <= clock::duration::zero()) return now;
    if (limit >= clock::time_point::max() - now) return clock::time_point::max();
    return now + limit;
}

}  // namespace tessaro::core::detail
