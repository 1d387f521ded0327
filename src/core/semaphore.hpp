// A counting semaphore for coroutines on one event loop (limits how many
// stream starts or installs run at once).
#pragma once

#include <cstddef>
#include <optional>
#include <utility>

#include "core/asio.hpp"
#include "core/wait_list.hpp"

namespace tessaro::core {

// Not thread-safe; FIFO; a cancelled waiter leaves the queue at once and is
// never handed a permit. The semaphore must outlive its permits and waiters.
class AsyncSemaphore {
public:
    // One unit of the count, given back on destruction or release().
    class Permit {
    public:
        Permit() = default;
        Permit(Permit&& other) noexcept : sem_(std::exchange(other.sem_, nullptr)) {}
        Permit& operator=(Permit&& other) noexcept;
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit() { release(); }

        void release();
        bool valid() const { return sem_ != nullptr; }
        explicit operator bool() const { return valid(); }

    private:
        friend class AsyncSemaphore;
        explicit Permit(AsyncSemaphore* sem) : sem_(sem) {}
        AsyncSemaphore* sem_ = nullptr;
    };

    AsyncSemaphore(Executor ex, std::size_t count) : ex_(std::move(ex)), available_(count) {}
    AsyncSemaphore(const AsyncSemaphore&) = delete;
    AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

    // Waits for a permit; cancellable (throws operation_aborted).
    awaitable<Permit> acquire();
    std::optional<Permit> try_acquire();

    std::size_t available() const { return available_; }
    std::size_t waiting() const { return waiters_.size(); }
    Executor get_executor() const { return ex_; }

private:
    void give_back();

    Executor ex_;
    std::size_t available_;
    detail::WaitList waiters_;
};

}  // namespace tessaro::core
