// `AdbChildCap`: how many adb children of phone work may run at once over
// the whole farm, so that a burst of commands on 100 phones never floods the
// adb server. The limit comes from a setting and may change while permits
// are out: a lower limit takes effect as permits come back.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>

#include "core/asio.hpp"
#include "core/wait_list.hpp"

namespace tessaro::devices {

// Not thread-safe (the service loop only); FIFO; a waiter that is cancelled
// or gives up leaves the queue at once. The cap must outlive its permits.
class AdbChildCap {
 public:
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : cap_(std::exchange(other.cap_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }
    void release();
    explicit operator bool() const { return cap_ != nullptr; }

   private:
    friend class AdbChildCap;
    explicit Permit(AdbChildCap* cap) : cap_(cap) {}
    AdbChildCap* cap_ = nullptr;
  };

  explicit AdbChildCap(std::size_t limit) : limit_(limit == 0 ? 1 : limit) {}
  AdbChildCap(const AdbChildCap&) = delete;
  AdbChildCap& operator=(const AdbChildCap&) = delete;

  // Waits at most `wait_limit` (forever without one); nullopt when no permit
  // came in time. Cancellable.
  core::awaitable<std::optional<Permit>> acquire(
      std::optional<std::chrono::steady_clock::duration> wait_limit = std::nullopt);

  // A raised limit lets waiters in at once.
  void set_limit(std::size_t limit);
  std::size_t limit() const { return limit_; }
  std::size_t running() const { return running_; }
  std::size_t waiting() const { return waiters_.size(); }
  bool full() const { return running_ >= limit_; }
  // The most permits that were out at one time.
  std::size_t peak() const { return peak_; }

 private:
  void give_back();
  void count_one();

  std::size_t limit_;
  std::size_t running_ = 0;
  std::size_t peak_ = 0;
  core::detail::WaitList waiters_;
};

}  // namespace tessaro::devices
