// Queues closed by their consumers are pruned after a delivery pass so the
// loop never skips one.
#include "streaming/frame_fanout.hpp"

#include <algorithm>

namespace tessaro::streaming {

FrameFanout::FrameFanout(core::Executor executor, std::size_t group_max_bytes)
    : executor_(std::move(executor)), gop_(group_max_bytes) {}

std::shared_ptr<FrameFanout::Queue> FrameFanout::subscribe(FrameQueue::Mode mode) {
    auto queue = std::make_shared<Queue>(mode);
    // On the loop between two deliveries: the next live item follows the
    // group's last one.
    queue->replay(gop_);
    subscribers_.push_back(queue);
    return queue;
}

void FrameFanout::unsubscribe(const std::shared_ptr<Queue>& queue) {
    std::erase(subscribers_, queue);
}

void FrameFanout::_distribute_frame(const FrameItem& item) {
    gop_.add(item);
    const auto now = FrameQueue::Clock::now();
    bool any_closed = false;
    for (const auto& queue : subscribers_) {
        if (queue->closed()) {
            any_closed = true;
            continue;
        }
        queue->push(item, now);
    }
    if (any_closed) std::erase_if(subscribers_, [](const auto& q) { return q->closed(); });
}

void FrameFanout::_signal_stream_end() {
    for (const auto& queue : subscribers_) queue->push(FrameItem{});
}

std::optional<SpsInfo> FrameFanout::video_info() const {
    if (codec_._sps != parsed_sps_) {
        parsed_sps_ = codec_._sps;
        parsed_info_ = parse_sps(parsed_sps_);
    }
    return parsed_info_;
}

void FrameFanout::reset_cache() {
    codec_.reset();
    gop_.reset();
}

}  // namespace tessaro::streaming
