// The frame items since the stream's latest keyframe, so that a viewer who
// joins mid-interval can decode the current picture at once instead of
// waiting up to a whole keyframe interval (10 s on a real scrcpy server).
#pragma once

#include <cstddef>
#include <vector>

#include "streaming/access_unit_splitter.hpp"

namespace tessaro::streaming {

// A few seconds of a normal phone stream; 200 phones stay far below a GiB
// even when every one of them reaches it.
inline constexpr std::size_t GOP_CACHE_MAX_BYTES = 4u << 20;

class GopCache {
public:
    explicit GopCache(std::size_t max_bytes = GOP_CACHE_MAX_BYTES) : max_bytes_(max_bytes) {}

    // A keyframe starts a new group; a delta joins the current one. Deltas
    // before the first keyframe decode to nothing and are not kept. A group
    // that outgrows the bound keeps only its keyframe and takes no more
    // deltas until the next keyframe: a joiner then waits for that keyframe
    // rather than decode pictures whose references it never got.
    void add(const FrameItem& item);
    void reset();

    // The keyframe first, then every delta since, in stream order; empty
    // before the first keyframe.
    const std::vector<FrameItem>& items() const { return items_; }
    // Whether items() leads without a gap to the next live item: false
    // before the first keyframe and once the group outgrew the bound.
    bool complete() const { return !items_.empty() && !truncated_; }
    FrameItem keyframe() const { return items_.empty() ? FrameItem{} : items_.front(); }
    std::size_t bytes() const { return bytes_; }

private:
    std::size_t max_bytes_;
    std::vector<FrameItem> items_;
    std::size_t bytes_ = 0;
    bool truncated_ = false;
};

}  // namespace tessaro::streaming
