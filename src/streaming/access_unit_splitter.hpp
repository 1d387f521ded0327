// Cuts a bare H.264 Annex-B byte stream into access units: start-code
// search, NAL-unit cutting and frame items, fed incrementally and free of I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro::streaming {

// One flag byte (FRAME_FLAG_KEYFRAME or FRAME_FLAG_DELTA) followed by one
// access unit's Annex-B bytes. Immutable and shared by every subscriber; a
// null item is the end-of-stream marker.
using FrameItem = std::shared_ptr<const std::string>;

inline constexpr char FRAME_FLAG_KEYFRAME = 0x01;
inline constexpr char FRAME_FLAG_DELTA = 0x00;

inline bool is_keyframe(const FrameItem& item) { return item && !item->empty() && (*item)[0] == FRAME_FLAG_KEYFRAME; }

// NAL unit types the splitter acts on; every other type is carried along.
inline constexpr int NAL_SLICE = 1;
inline constexpr int NAL_IDR_SLICE = 5;
inline constexpr int NAL_SEI = 6;
inline constexpr int NAL_SPS = 7;
inline constexpr int NAL_PPS = 8;
inline constexpr int NAL_AUD = 9;

// The stream's codec configuration, kept by the stream for late viewers and
// forgotten with the server that produced it. Each unit keeps its start code.
struct CodecCache {
    std::string _sps;
    std::string _pps;
    std::string _h264_config;  // _sps then _pps, once both are known

    void reset();
};

inline constexpr std::ptrdiff_t START_CODE_NOT_FOUND = -1;

// The first i ≥ from where 00 00 01 or 00 00 00 01 begins, or
// START_CODE_NOT_FOUND. A 4-byte code is found at its first zero byte; a
// further zero in front of it belongs to the preceding bytes.
std::ptrdiff_t _find_start_code(std::string_view buffer, std::size_t from);

// The NAL unit type of a unit that starts with its start code; 0 (carried
// along) for a start code with nothing after it.
int nal_type(std::string_view nal_with_start_code);

// One reading pass over a video socket. Bytes before the first start code
// are never delivered. Every slice closes an access unit; SPS, PPS, SEI and
// every other unit travel with the next slice. An IDR access unit that does
// not carry both an SPS and a PPS of its own gets the cached ones, after its
// access unit delimiter when it starts with one (AUD, SPS, PPS, SEI, IDR),
// so that every keyframe item can start a decoder.
//
// So that a broken server cannot grow memory without end, a few buffers are
// bounded by `max_unit_bytes` (far above any real unit): unsynchronised
// bytes beyond it are dropped, a NAL unit that outgrows it is dropped whole
// and the splitter waits for the next start code, and pending non-slice
// units beyond it are dropped. A normal stream never reaches the bound.
class AccessUnitSplitter {
public:
    static constexpr std::size_t DEFAULT_MAX_UNIT_BYTES = 8u << 20;

    explicit AccessUnitSplitter(CodecCache& codec, std::size_t max_unit_bytes = DEFAULT_MAX_UNIT_BYTES);

    // Appends `chunk` and appends to `frames` every access unit it completes,
    // in stream order. A keyframe item is also left for the caller to cache.
    void feed(std::string_view chunk, std::vector<FrameItem>& frames);

    bool synchronised() const { return synchronised_; }
    // Bytes held while waiting for a start code (the last NAL unit included).
    std::size_t buffered() const { return buffer_.size(); }
    std::size_t pending() const { return pending_.size(); }
    // Bytes thrown away by the bounds since construction.
    std::uint64_t dropped_bytes() const { return dropped_bytes_; }

private:
    void synchronise();
    void cut_units(std::vector<FrameItem>& frames);
    void take_unit(std::string_view nal, std::size_t start_code_length, std::vector<FrameItem>& frames);
    void drop(std::size_t count);
    void clear_pending();

    CodecCache& codec_;
    std::size_t max_unit_bytes_;
    std::string buffer_;          // from the current NAL unit's start code on (or unsynchronised bytes)
    std::size_t scanned_ = 0;     // start-code search may resume here: earlier positions hold none
    std::string pending_;         // non-slice units waiting for the next slice
    bool pending_sps_ = false;    // pending_ holds an SPS
    bool pending_pps_ = false;    // pending_ holds a PPS
    std::size_t pending_aud_ = 0; // length of an AUD that begins pending_, or 0
    bool synchronised_ = false;
    bool resynchronising_ = false;  // bytes skipped before the next start code count as dropped
    std::uint64_t dropped_bytes_ = 0;
};

}  // namespace tessaro::streaming
