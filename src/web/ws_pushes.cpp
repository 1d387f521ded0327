// The "/ws" extra pushes; see ws_pushes.hpp.
#include "web/ws_pushes.hpp"

#include <algorithm>

namespace tessaro::web {

// The hub keeps a shared reference of its own, so the queue stays in the list and is offered
// messages until unsubscribe(), even after its connection has dropped its pointer.
std::shared_ptr<WsPushHub::Queue> WsPushHub::subscribe(core::Executor executor) {
  auto queue = std::make_shared<Queue>(std::move(executor), QUEUE_CAPACITY);
  queues_.push_back(queue);
  return queue;
}

void WsPushHub::unsubscribe(const std::shared_ptr<Queue>& queue) { std::erase(queues_, queue); }

void WsPushHub::publish(const std::string& text) {
  for (const auto& queue : queues_) queue->try_push(text);
}

}  // namespace tessaro::web
