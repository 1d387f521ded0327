// The splitter keeps the bytes from the current NAL unit's start code on and
// remembers how far the start-code search got, so a large unit arriving in
// many reads is scanned once, not once per read.
#include "streaming/access_unit_splitter.hpp"

#include <algorithm>

namespace tessaro::streaming {

namespace {

// Positions before size − 3 have all the bytes a start-code test looks at,
// so a search that found nothing never needs to look at them again.
std::size_t resume_point(std::size_t size) { return size >= 3 ? size - 3 : 0; }

bool starts_with_long_code(std::string_view b, std::size_t at) {
    return b.size() >= at + 4 && b[at] == 0 && b[at + 1] == 0 && b[at + 2] == 0 && b[at + 3] == 1;
}

std::size_t start_code_length(std::string_view b, std::size_t at) { return starts_with_long_code(b, at) ? 4 : 3; }

}  // namespace

void CodecCache::reset() {
    _sps.clear();
    _pps.clear();
    _h264_config.clear();
}

std::ptrdiff_t _find_start_code(std::string_view b, std::size_t from) {
    const std::size_t n = b.size();
    for (std::size_t i = from; i + 2 < n; ++i) {
        if (b[i + 1] != 0) {
            ++i;  // neither i nor i + 1 can begin a start code
            continue;
        }
        if (b[i] != 0) continue;
        if (b[i + 2] == 1) return static_cast<std::ptrdiff_t>(i);
        if (b[i + 2] == 0 && i + 3 < n && b[i + 3] == 1) return static_cast<std::ptrdiff_t>(i);
    }
    return START_CODE_NOT_FOUND;
}

int nal_type(std::string_view nal) {
    const std::size_t header = start_code_length(nal, 0);
    if (nal.size() <= header) return 0;
    return static_cast<unsigned char>(nal[header]) & 0x1F;
}

AccessUnitSplitter::AccessUnitSplitter(CodecCache& codec, std::size_t max_unit_bytes)
    : codec_(codec), max_unit_bytes_(std::max<std::size_t>(max_unit_bytes, 8)) {}

void AccessUnitSplitter::feed(std::string_view chunk, std::vector<FrameItem>& frames) {
    buffer_.append(chunk);
    for (;;) {
        if (!synchronised_) synchronise();
        if (!synchronised_) return;
        cut_units(frames);
        // A unit that outgrew the bound is dropped whole; look for the next
        // start code among what follows it.
        if (synchronised_) return;
    }
}

void AccessUnitSplitter::drop(std::size_t count) {
    buffer_.erase(0, count);
    dropped_bytes_ += count;
    scanned_ = 0;
}

void AccessUnitSplitter::synchronise() {
    const std::ptrdiff_t at = _find_start_code(buffer_, scanned_);
    if (at == START_CODE_NOT_FOUND) {
        scanned_ = resume_point(buffer_.size());
        // Nothing here will ever be delivered; keep only the bytes that may
        // begin a start code together with the next read.
        if (buffer_.size() > max_unit_bytes_) {
            drop(resume_point(buffer_.size()));
            resynchronising_ = true;  // the kept tail is dropped data too once a start code comes
        }
        return;
    }
    // Bytes before the very first start code are skipped by design; after a
    // dropped unit they are the rest of that unit.
    if (resynchronising_) dropped_bytes_ += static_cast<std::size_t>(at);
    buffer_.erase(0, static_cast<std::size_t>(at));
    resynchronising_ = false;
    scanned_ = 0;
    synchronised_ = true;
}

void AccessUnitSplitter::cut_units(std::vector<FrameItem>& frames) {
    const std::string_view view(buffer_);
    std::size_t head = 0;  // the current unit's start code
    for (;;) {
        const std::size_t body = head + start_code_length(view, head);
        const std::ptrdiff_t next = _find_start_code(view, std::max(body, scanned_));
        if (next == START_CODE_NOT_FOUND) {
            scanned_ = std::max(body, resume_point(view.size()));
            break;
        }
        const std::size_t end = static_cast<std::size_t>(next);
        const std::string_view nal = view.substr(head, end - head);
        if (nal.size() > max_unit_bytes_) {
            dropped_bytes_ += nal.size();
        } else {
            take_unit(nal, body - head, frames);
        }
        head = end;
        scanned_ = 0;
    }
    if (head > 0) {
        buffer_.erase(0, head);
        scanned_ -= head;
    }
    if (buffer_.size() > max_unit_bytes_) {
        // The unit in progress is already too long to deliver: drop it and
        // resynchronise on the next start code.
        synchronised_ = false;
        resynchronising_ = true;
        drop(resume_point(buffer_.size()));
    }
}

void AccessUnitSplitter::clear_pending() {
    pending_.clear();
    pending_sps_ = pending_pps_ = false;
    pending_aud_ = 0;
}

void AccessUnitSplitter::take_unit(std::string_view nal, std::size_t start_code_length, std::vector<FrameItem>& frames) {
    const int type = nal.size() > start_code_length ? (static_cast<unsigned char>(nal[start_code_length]) & 0x1F) : 0;
    if (type != NAL_SLICE && type != NAL_IDR_SLICE) {
        if (pending_.size() + nal.size() > max_unit_bytes_) {
            // Endless non-slice units without a picture: keep only the newest.
            dropped_bytes_ += pending_.size();
            clear_pending();
        }
        if (type == NAL_AUD && pending_.empty()) pending_aud_ = nal.size();
        pending_.append(nal);
        if (type == NAL_SPS || type == NAL_PPS) {
            (type == NAL_SPS ? pending_sps_ : pending_pps_) = true;
            (type == NAL_SPS ? codec_._sps : codec_._pps).assign(nal);
            if (!codec_._sps.empty() && !codec_._pps.empty()) codec_._h264_config = codec_._sps + codec_._pps;
        }
        return;
    }

    const bool key = type == NAL_IDR_SLICE;
    const bool with_config = key && !(pending_sps_ && pending_pps_) && !codec_._h264_config.empty();
    const std::string_view pending(pending_);
    auto item = std::make_shared<std::string>();
    item->reserve(1 + (with_config ? codec_._h264_config.size() : 0) + pending_.size() + nal.size());
    item->push_back(key ? FRAME_FLAG_KEYFRAME : FRAME_FLAG_DELTA);
    if (with_config) {
        // An access unit delimiter must stay the access unit's first unit.
        item->append(pending.substr(0, pending_aud_));
        item->append(codec_._h264_config);
        item->append(pending.substr(pending_aud_));
    } else {
        item->append(pending_);
    }
    item->append(nal);
    clear_pending();
    frames.push_back(std::move(item));
}

}  // namespace tessaro::streaming
