// One viewer's queue of frame items. It knows keyframes from deltas: it may
// drop frames for a viewer that falls behind, but only in ways that leave
// the viewer's decoder with every reference it needs. A waiting keyframe is
// never replaced by a delta, and once a delta was dropped every delta up to
// the next keyframe is dropped too.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "core/asio.hpp"
#include "core/wait_list.hpp"
#include "streaming/access_unit_splitter.hpp"
#include "streaming/gop_cache.hpp"

namespace tessaro::streaming {

// How far a viewer may fall behind the live stream before its deltas are
// dropped until the next keyframe, which then replaces the backlog.
struct FrameQueueLimits {
    std::size_t max_live_frames = 120;
    std::chrono::steady_clock::duration max_lag = std::chrono::seconds(1);
};

// Lives on the service loop, filled by the fan-out, drained by one viewer.
// Pushing never waits.
class FrameQueue {
public:
    using Clock = std::chrono::steady_clock;

    enum class Mode {
        all_frames,
        keyframes_only,  // a viewer that shows only keyframes (a tile out of view)
    };

    using Limits = FrameQueueLimits;

    // What next() found.
    struct Next {
        enum class Kind { frame, end_of_stream, closed, timed_out };
        Kind kind = Kind::closed;
        FrameItem item;  // set for Kind::frame
    };

    explicit FrameQueue(Mode mode = Mode::all_frames, Limits limits = {});
    FrameQueue(const FrameQueue&) = delete;
    FrameQueue& operator=(const FrameQueue&) = delete;

    // The cached group a joiner starts with, queued ahead of every live
    // item; its waiting does not count as falling behind. A group that does
    // not lead to the live stream without a gap is cut to its keyframe and
    // the deltas that follow are skipped until the next keyframe.
    void replay(const GopCache& group);

    // A live frame item, or the end marker (a null item), which replaces
    // whatever waits; frames after a waiting end marker are ignored.
    void push(const FrameItem& item, Clock::time_point now = Clock::now());

    // Waits for the next item until `deadline`. Cancellable.
    core::awaitable<Next> next(Clock::time_point deadline = Clock::time_point::max());
    // The next frame, a null item for the end marker, nullopt once closed.
    core::awaitable<std::optional<FrameItem>> pop();
    // What pop() would return without waiting, nullopt when nothing waits.
    std::optional<FrameItem> try_pop();

    // The consumer's side: wakes it; the fan-out drops the queue.
    void close();
    bool closed() const { return closed_; }

    bool has_item() const { return !entries_.empty() || end_waiting_; }
    std::size_t waiting() const { return entries_.size(); }
    // True while deltas are dropped until the next keyframe.
    bool skipping_deltas() const { return skipping_; }
    // Frames this viewer never got, for diagnostics and benchmarks.
    std::uint64_t dropped() const { return dropped_; }
    Mode mode() const { return mode_; }

private:
    struct Entry {
        FrameItem item;
        Clock::time_point queued;
        bool live = false;
    };

    void push_keyframe(const FrameItem& item, Clock::time_point now);
    void push_delta(const FrameItem& item, Clock::time_point now);
    bool behind(Clock::time_point now) const;
    void discard_waiting();
    FrameItem take_front();

    Mode mode_;
    Limits limits_;
    std::deque<Entry> entries_;  // replayed entries always precede live ones
    std::size_t live_waiting_ = 0;
    bool skipping_ = false;
    bool end_waiting_ = false;
    bool closed_ = false;
    std::uint64_t dropped_ = 0;
    core::detail::WaitList waiters_;
};

}  // namespace tessaro::streaming
