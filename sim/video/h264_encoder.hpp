// H.264 Baseline encoding of I420 pictures with libopenh264: Annex-B access
// units, SPS and PPS in band before every IDR, an IDR at a fixed interval
// or only when asked for.
#pragma once

#include "screen/picture.hpp"

#include <memory>
#include <string>

class ISVCEncoder;

namespace tessaro::sim {

struct EncoderSettings {
    int width = 0, height = 0;   // multiples of 2 (the server uses multiples of 8)
    int fps = 5;
    int bit_rate = 1'000'000;    // bits per second
    int idr_interval_frames = 10;  // an IDR every so many pictures; 0 = only the first and forced ones
};

struct EncodedUnit {
    std::string annex_b;         // empty when the encoder skipped the picture
    bool keyframe = false;
};

// Not thread-safe: one caller at a time (each server encodes its own frames in order).
class H264Encoder {
public:
    // nullptr when the library refuses the settings; error tells why.
    static std::unique_ptr<H264Encoder> create(const EncoderSettings& settings, std::string& error);
    ~H264Encoder();
    H264Encoder(const H264Encoder&) = delete;
    H264Encoder& operator=(const H264Encoder&) = delete;

    const EncoderSettings& settings() const { return settings_; }
    // picture must have the encoder's size. force_idr makes this picture an IDR.
    EncodedUnit encode(const I420& picture, bool force_idr);

private:
    explicit H264Encoder(const EncoderSettings& settings) : settings_(settings) {}
    EncoderSettings settings_;
    ISVCEncoder* encoder_ = nullptr;
    long long frame_index_ = 0;
};

}  // namespace tessaro::sim
