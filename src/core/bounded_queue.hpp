// A FIFO queue with a fixed capacity that drops new items when full instead
// of making the producer wait (log subscribers that stop reading).
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

#include "core/asio.hpp"
#include "core/wait_list.hpp"

namespace tessaro::core {

// Not thread-safe: a producer on another thread posts to get_executor().
template <class T>
class BoundedQueue {
public:
    BoundedQueue(Executor ex, std::size_t capacity) : ex_(std::move(ex)), capacity_(capacity) {}
    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    // False (and the item dropped) when full or closed; never waits.
    bool try_push(T item) {
        if (closed_ || items_.size() >= capacity_) return false;
        items_.push_back(std::move(item));
        waiters_.wake_one();
        return true;
    }

    // Waits for an item; nullopt once closed and drained. Cancellable.
    awaitable<std::optional<T>> pop() {
        for (;;) {
            if (!items_.empty()) {
                std::optional<T> item{std::move(items_.front())};
                items_.pop_front();
                co_return item;
            }
            if (closed_) co_return std::nullopt;
            co_await detail::park(waiters_);
        }
    }

    std::optional<T> try_pop() {
        if (items_.empty()) return std::nullopt;
        std::optional<T> item{std::move(items_.front())};
        items_.pop_front();
        return item;
    }

    // Refuses new items and wakes every consumer; queued items can be popped.
    void close() {
        closed_ = true;
        waiters_.wake_all();
    }
    bool closed() const { return closed_; }
    std::size_t size() const { return items_.size(); }
    std::size_t capacity() const { return capacity_; }
    Executor get_executor() const { return ex_; }

private:
    Executor ex_;
    std::size_t capacity_;
    std::deque<T> items_;
    bool closed_ = false;
    detail::WaitList waiters_;
};

}  // namespace tessaro::core
