// The viewers of one phone's stream: one-slot queues that always hold the
// newest frame item, the cached codec configuration and latest keyframe for
// late joiners, and the end-of-stream signal.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "core/asio.hpp"
#include "core/latest_queue.hpp"
#include "streaming/access_unit_splitter.hpp"
#include "streaming/sps_parser.hpp"

namespace tessaro::streaming {

// Lives on the service loop; never waits, so a stalled viewer costs one
// waiting item and never slows the others or the reading of the socket.
class FrameFanout {
public:
    using Queue = core::LatestQueue<FrameItem>;

    explicit FrameFanout(core::Executor executor);
    FrameFanout(const FrameFanout&) = delete;
    FrameFanout& operator=(const FrameFanout&) = delete;

    // A new empty queue in the subscriber set. Read last_keyframe() right
    // after subscribing and show it first; then pass on every item popped
    // until a null one (the end marker). Closing the queue unsubscribes it
    // at the next delivery.
    std::shared_ptr<Queue> subscribe();
    // Ignores a queue that is not subscribed.
    void unsubscribe(const std::shared_ptr<Queue>& queue);
    std::size_t subscriber_count() const { return subscribers_.size(); }

    // The newest keyframe item, or null.
    FrameItem last_keyframe() const { return _last_keyframe; }
    void _store_keyframe(FrameItem item) { _last_keyframe = std::move(item); }

    // Replaces whatever waits in each queue with `item` (shared, not copied).
    // A queue its consumer has closed leaves the set.
    void _distribute_frame(const FrameItem& item);
    // Puts the end marker (a null item) in every queue, replacing a waiting
    // frame. Only when the whole session ends, not between reconnections.
    void _signal_stream_end();

    // The codec configuration the splitter keeps up to date.
    CodecCache& codec() { return codec_; }
    const CodecCache& codec() const { return codec_; }
    // Picture size and codec bytes of the current stream, from its latest
    // SPS; absent before the first SPS and after a reset.
    std::optional<SpsInfo> video_info() const { return parse_sps(codec_._sps); }
    // Forgets SPS, PPS, codec configuration and the cached keyframe: they
    // must not outlive the server that produced them.
    void reset_cache();

private:
    core::Executor executor_;
    std::vector<std::shared_ptr<Queue>> subscribers_;
    CodecCache codec_;
    FrameItem _last_keyframe;
};

}  // namespace tessaro::streaming
