// A permit coming back goes straight to the first waiter while the limit
// allows, so a newcomer never overtakes the queue.
#include "devices/adb_child_cap.hpp"

#include <algorithm>

namespace tessaro::devices {

AdbChildCap::Permit& AdbChildCap::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    cap_ = std::exchange(other.cap_, nullptr);
  }
  return *this;
}

void AdbChildCap::Permit::release() {
  if (auto* cap = std::exchange(cap_, nullptr)) cap->give_back();
}

void AdbChildCap::count_one() {
  ++running_;
  peak_ = std::max(peak_, running_);
}

void AdbChildCap::give_back() {
  // Handed over as is: the woken waiter's permit is the one given back.
  if (running_ <= limit_ && waiters_.wake_one()) return;
  --running_;
}

void AdbChildCap::set_limit(std::size_t limit) {
  limit_ = limit == 0 ? 1 : limit;
  while (running_ < limit_ && waiters_.wake_one()) count_one();
}

core::awaitable<std::optional<AdbChildCap::Permit>> AdbChildCap::acquire(
    std::optional<std::chrono::steady_clock::duration> wait_limit) {
  if (running_ < limit_ && waiters_.empty()) {
    count_one();
    co_return Permit(this);
  }
  const auto deadline = wait_limit ? core::detail::deadline_after(*wait_limit)
                                   : std::chrono::steady_clock::time_point::max();
  // (g++ 12 miscompiles a co_await inside a condition.)
  const bool woken = co_await core::detail::park(waiters_, deadline);
  if (!woken) co_return std::nullopt;
  co_return Permit(this);
}

}  // namespace tessaro::devices
