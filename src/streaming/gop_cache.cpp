// The group is a vector of shared items: nothing is copied, and a new
// keyframe releases the previous group at once.
#include "streaming/gop_cache.hpp"

namespace tessaro::streaming {

void GopCache::add(const FrameItem& item) {
    if (!item) return;
    if (is_keyframe(item)) {
        items_.clear();
        items_.push_back(item);
        bytes_ = item->size();
        truncated_ = false;
        return;
    }
    if (items_.empty() || truncated_) return;
    if (bytes_ + item->size() > max_bytes_) {
        items_.resize(1);
        bytes_ = items_.front()->size();
        truncated_ = true;
        return;
    }
    items_.push_back(item);
    bytes_ += item->size();
}

void GopCache::reset() {
    items_.clear();
    bytes_ = 0;
    truncated_ = false;
}

}  // namespace tessaro::streaming
