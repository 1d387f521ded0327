// Live entries carry the time they were queued, which the fan-out reads
// once per frame for all its viewers.
#include "streaming/frame_queue.hpp"

namespace tessaro::streaming {

FrameQueue::FrameQueue(Mode mode, Limits limits) : mode_(mode), limits_(limits) {}

void FrameQueue::replay(const GopCache& group) {
    if (closed_) return;
    const auto& items = group.items();
    if (mode_ == Mode::keyframes_only || !group.complete()) {
        if (FrameItem key = group.keyframe()) entries_.push_back({std::move(key), {}, false});
        // Live deltas would reference pictures this viewer never got.
        skipping_ = mode_ == Mode::all_frames;
    } else {
        for (const FrameItem& item : items) entries_.push_back({item, {}, false});
    }
    if (!entries_.empty()) waiters_.wake_one();
}

void FrameQueue::push(const FrameItem& item, Clock::time_point now) {
    if (closed_ || end_waiting_) return;
    if (!item) {
        discard_waiting();
        end_waiting_ = true;
        waiters_.wake_one();
        return;
    }
    if (is_keyframe(item)) {
        push_keyframe(item, now);
    } else if (mode_ == Mode::all_frames) {
        push_delta(item, now);
    }
}

void FrameQueue::push_keyframe(const FrameItem& item, Clock::time_point now) {
    // Nothing before a keyframe is needed to decode what follows it, so a
    // viewer that is behind jumps to the present here.
    if (skipping_ || mode_ == Mode::keyframes_only || behind(now)) discard_waiting();
    skipping_ = false;
    entries_.push_back({item, now, true});
    ++live_waiting_;
    waiters_.wake_one();
}

void FrameQueue::push_delta(const FrameItem& item, Clock::time_point now) {
    if (!skipping_ && (live_waiting_ >= limits_.max_live_frames || behind(now))) skipping_ = true;
    if (skipping_) {
        ++dropped_;
        return;
    }
    entries_.push_back({item, now, true});
    ++live_waiting_;
    waiters_.wake_one();
}

// The oldest waiting live item has waited longer than the viewer may lag.
bool FrameQueue::behind(Clock::time_point now) const {
    if (live_waiting_ == 0) return false;
    return now - entries_[entries_.size() - live_waiting_].queued > limits_.max_lag;
}

void FrameQueue::discard_waiting() {
    dropped_ += entries_.size();
    entries_.clear();
    live_waiting_ = 0;
}

FrameItem FrameQueue::take_front() {
    Entry& front = entries_.front();
    if (front.live) --live_waiting_;
    FrameItem item = std::move(front.item);
    entries_.pop_front();
    return item;
}

core::awaitable<FrameQueue::Next> FrameQueue::next(Clock::time_point deadline) {
    for (;;) {
        if (!entries_.empty()) co_return Next{Next::Kind::frame, take_front()};
        if (end_waiting_) {
            end_waiting_ = false;
            co_return Next{Next::Kind::end_of_stream, {}};
        }
        if (closed_) co_return Next{Next::Kind::closed, {}};
        const bool woken = co_await core::detail::park(waiters_, deadline);
        if (!woken) co_return Next{Next::Kind::timed_out, {}};
    }
}

core::awaitable<std::optional<FrameItem>> FrameQueue::pop() {
    const Next got = co_await next();
    if (got.kind == Next::Kind::frame) co_return got.item;
    if (got.kind == Next::Kind::end_of_stream) co_return FrameItem{};
    co_return std::nullopt;
}

std::optional<FrameItem> FrameQueue::try_pop() {
    if (!entries_.empty()) return take_front();
    if (end_waiting_) {
        end_waiting_ = false;
        return FrameItem{};
    }
    return std::nullopt;
}

void FrameQueue::close() {
    closed_ = true;
    waiters_.wake_all();
}

}  // namespace tessaro::streaming
