// Coalesces the saves of one store: every save flushes a whole file to
// disk, so a burst of changes (a drag that renumbers 200 phones) is written
// once, a moment after the burst, instead of once per change.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/device_stores.hpp"
#include "core/asio.hpp"

namespace tessaro::config {

// Belongs to one loop: every call on its thread.
class CoalescedSave {
 public:
  using Write = std::function<StoreSave()>;
  using Failure = std::function<void(const std::string& error)>;

  // `write` saves the store's current content; `on_failure` hears why a
  // deferred write failed. The write happens `quiet` after the last change,
  // and never later than `longest` after the first one still unwritten.
  CoalescedSave(Write write, Failure on_failure, std::chrono::milliseconds quiet = std::chrono::milliseconds(250),
                std::chrono::milliseconds longest = std::chrono::seconds(2));
  // Writes what is still pending.
  ~CoalescedSave();
  CoalescedSave(const CoalescedSave&) = delete;
  CoalescedSave& operator=(const CoalescedSave&) = delete;

  // The store changed. Without an executor (nothing runs the loop yet) it
  // is written at once.
  void request(const std::optional<core::Executor>& loop);
  // Writes now when a change is pending (a batch that wants its outcome, a
  // stop); success when nothing was pending.
  StoreSave flush();
  // Writes now, pending or not (a change that wants its outcome at once).
  StoreSave save_now();

  bool pending() const;
  // Writes made so far, deferred and direct.
  std::size_t writes() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tessaro::config
