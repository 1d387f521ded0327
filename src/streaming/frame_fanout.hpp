// The viewers of one phone's stream: a frame queue per viewer, the cached
// codec configuration and the group of pictures since the latest keyframe
// for viewers who join late, and the end-of-stream signal.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/asio.hpp"
#include "streaming/access_unit_splitter.hpp"
#include "streaming/frame_queue.hpp"
#include "streaming/gop_cache.hpp"
#include "streaming/sps_parser.hpp"

namespace tessaro::streaming {

// Lives on the service loop; never waits, so a stalled viewer never slows
// the others or the reading of the socket.
class FrameFanout {
public:
    using Queue = FrameQueue;

    explicit FrameFanout(core::Executor executor, std::size_t group_max_bytes = GOP_CACHE_MAX_BYTES);
    FrameFanout(const FrameFanout&) = delete;
    FrameFanout& operator=(const FrameFanout&) = delete;

    // A new queue in the subscriber set that already holds the cached group
    // (only its keyframe for a keyframes-only viewer): the viewer passes on
    // every item popped until a null one (the end marker), and the replayed
    // items lead to the live ones without a gap or a repeat. Closing the
    // queue unsubscribes it at the next delivery.
    std::shared_ptr<Queue> subscribe(FrameQueue::Mode mode = FrameQueue::Mode::all_frames);
    // Ignores a queue that is not subscribed.
    void unsubscribe(const std::shared_ptr<Queue>& queue);
    std::size_t subscriber_count() const { return subscribers_.size(); }

    // The newest keyframe item, or null.
    FrameItem last_keyframe() const { return gop_.keyframe(); }
    const GopCache& cached_group() const { return gop_; }

    // Adds `item` to the cached group and hands it to every queue (shared,
    // not copied). A queue its consumer has closed leaves the set.
    void _distribute_frame(const FrameItem& item);
    // Puts the end marker (a null item) in every queue, replacing waiting
    // frames. Only when the whole session ends, not between reconnections.
    void _signal_stream_end();

    // The codec configuration the splitter keeps up to date.
    CodecCache& codec() { return codec_; }
    const CodecCache& codec() const { return codec_; }
    // Picture size and codec bytes of the current stream, from its latest
    // SPS; absent before the first SPS and after a reset. Parsed again only
    // when the SPS bytes changed: every input event of every phone asks.
    std::optional<SpsInfo> video_info() const;
    // Forgets SPS, PPS, codec configuration and the cached group: they
    // must not outlive the server that produced them.
    void reset_cache();

private:
    core::Executor executor_;
    std::vector<std::shared_ptr<Queue>> subscribers_;
    CodecCache codec_;
    GopCache gop_;
    // The SPS bytes video_info() last parsed, and what they gave.
    mutable std::string parsed_sps_;
    mutable std::optional<SpsInfo> parsed_info_;
};

}  // namespace tessaro::streaming
