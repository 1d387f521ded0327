// Messages that every "/ws" dashboard receives besides the device list and
// the log (the bulk actions' per-phone progress): each connection holds a
// queue of its own, fed by publish().
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/asio.hpp"
#include "core/bounded_queue.hpp"

namespace tessaro::web {

class WsPushHub {
 public:
  using Queue = core::BoundedQueue<std::string>;
  // A dashboard that stops reading loses messages beyond this many.
  static constexpr std::size_t QUEUE_CAPACITY = 1000;

  std::shared_ptr<Queue> subscribe(core::Executor executor);
  void unsubscribe(const std::shared_ptr<Queue>& queue);
  // Offers the text to every subscribed queue; never waits.
  void publish(const std::string& text);
  std::size_t subscribers() const { return queues_.size(); }

 private:
  std::vector<std::shared_ptr<Queue>> queues_;
};

}  // namespace tessaro::web
