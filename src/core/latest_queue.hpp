// A one-slot queue where a new item replaces the one still waiting: a video
// viewer that falls behind skips frames instead of queueing them.
#pragma once

#include <optional>
#include <utility>

#include "core/asio.hpp"
#include "core/wait_list.hpp"

namespace tessaro::core {

// Not thread-safe; meant for one consumer (several also work: each item goes
// to one of them).
template <class T>
class LatestQueue {
public:
    explicit LatestQueue(Executor ex) : ex_(std::move(ex)) {}
    LatestQueue(const LatestQueue&) = delete;
    LatestQueue& operator=(const LatestQueue&) = delete;

    // Replaces an item still waiting. Ignored once closed.
    void push(T item) {
        if (closed_) return;
        slot_ = std::move(item);
        waiters_.wake_one();
    }

    // Waits for an item; nullopt once closed and empty. Cancellable.
    awaitable<std::optional<T>> pop() {
        for (;;) {
            if (slot_) {
                std::optional<T> item = std::move(slot_);
                slot_.reset();
                co_return item;
            }
            if (closed_) co_return std::nullopt;
            co_await detail::park(waiters_);
        }
    }

    std::optional<T> try_pop() {
        std::optional<T> item = std::move(slot_);
        slot_.reset();
        return item;
    }

    // Wakes every consumer; an item still waiting can be popped.
    void close() {
        closed_ = true;
        waiters_.wake_all();
    }
    bool closed() const { return closed_; }
    bool has_item() const { return slot_.has_value(); }
    Executor get_executor() const { return ex_; }

private:
    Executor ex_;
    std::optional<T> slot_;
    bool closed_ = false;
    detail::WaitList waiters_;
};

}  // namespace tessaro::core
