// Delivery replaces the waiting item in each one-slot queue; queues closed by
// their consumers are pruned after the pass so the loop never skips one.
#include "streaming/frame_fanout.hpp"

#include <algorithm>

namespace tessaro::streaming {

FrameFanout::FrameFanout(core::Executor executor) : executor_(std::move(executor)) {}

std::shared_ptr<FrameFanout::Queue> FrameFanout::subscribe() {
    auto queue = std::make_shared<Queue>(executor_);
    subscribers_.push_back(queue);
    return queue;
}

void FrameFanout::unsubscribe(const std::shared_ptr<Queue>& queue) {
    std::erase(subscribers_, queue);
}

void FrameFanout::_distribute_frame(const FrameItem& item) {
    bool any_closed = false;
    for (const auto& queue : subscribers_) {
        if (queue->closed()) {
            any_closed = true;
            continue;
        }
        queue->push(item);  // replaces a frame the viewer did not take in time
    }
    if (any_closed) std::erase_if(subscribers_, [](const auto& q) { return q->closed(); });
}

void FrameFanout::_signal_stream_end() {
    for (const auto& queue : subscribers_) queue->push(FrameItem{});
}

void FrameFanout::reset_cache() {
    codec_.reset();
    _last_keyframe.reset();
}

}  // namespace tessaro::streaming
