// The coalesced save; see coalesced_save.hpp.
#include "config/coalesced_save.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>

namespace tessaro::config {

// Holds back a store's write until its changes pause. Each request with a loop moves one timer;
// the timer, a flush, a direct save and the destructor all write through write_now, which clears
// the pending mark and the timer first. The timer's handler holds the state weakly, so one that
// runs after the owner is gone does nothing.
struct CoalescedSave::State {
  Write write;
  Failure on_failure;
  std::chrono::milliseconds quiet;
  std::chrono::milliseconds longest;
  bool pending = false;
  std::chrono::steady_clock::time_point first_change{};
  std::optional<boost::asio::steady_timer> timer;
  std::size_t writes = 0;

  StoreSave write_now() {
    pending = false;
    // No timer outlives its burst, so none is left on a loop that ends.
    timer.reset();
    ++writes;
    return write();
  }
};

CoalescedSave::CoalescedSave(Write write, Failure on_failure, std::chrono::milliseconds quiet,
                             std::chrono::milliseconds longest)
    : state_(std::make_shared<State>()) {
  state_->write = std::move(write);
  state_->on_failure = std::move(on_failure);
  state_->quiet = quiet;
  state_->longest = std::max(quiet, longest);
}

CoalescedSave::~CoalescedSave() {
  auto saved = flush();
  if (!saved && state_->on_failure) state_->on_failure(saved.error);
}

void CoalescedSave::request(const std::optional<core::Executor>& loop) {
  State& s = *state_;
  if (!loop) {
    auto saved = s.write_now();
    if (!saved && s.on_failure) s.on_failure(saved.error);
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (!s.pending) {
    s.pending = true;
    s.first_change = now;
  }
  if (!s.timer) s.timer.emplace(*loop);
  // With 250 ms quiet and 2 s longest, a change at 0 is due at 250; one at 1900 in the same burst
  // would be due at 2150 and is held to 2000.
  const auto due = std::min(now + s.quiet, s.first_change + s.longest);
  s.timer->expires_at(due);
  std::weak_ptr<State> weak = state_;
  s.timer->async_wait([weak](const boost::system::error_code& ec) {
    if (ec) return;  // moved on by a later change, or flushed
    auto state = weak.lock();
    // A flush may have written while this handler already stood in the queue without an error; the
    // mark then says that nothing is left to write.
    if (!state || !state->pending) return;
    auto saved = state->write_now();
    if (!saved && state->on_failure) state->on_failure(saved.error);
  });
}

StoreSave CoalescedSave::flush() {
  if (!state_->pending) return {};
  return state_->write_now();
}

StoreSave CoalescedSave::save_now() { return state_->write_now(); }

bool CoalescedSave::pending() const { return state_->pending; }

std::size_t CoalescedSave::writes() const { return state_->writes; }

}  // namespace tessaro::config
