// libopenh264 set up the way the scrcpy server's encoders behave for the service:
// Baseline, one slice per picture, constant SPS/PPS ids, no frame skipping.
#include "video/h264_encoder.hpp"

#include <wels/codec_api.h>

#include <fmt/format.h>

#include <algorithm>

namespace tessaro::sim {

// Owns one libopenh264 encoder from creation to release. create checks the size, makes the library
// object, changes its default parameters and initializes it; on failure it sets error and returns
// null, and the destructor frees whatever was already made. encode then turns one I420 picture at
// a time into an Annex-B string. Pictures must arrive in display order, because later ones are
// predicted from earlier ones and frame_index_ supplies the timestamps.
std::unique_ptr<H264Encoder> H264Encoder::create(const EncoderSettings& settings, std::string& error) {
    if (settings.width < 16 || settings.height < 16 || settings.width % 2 || settings.height % 2) {
        error = fmt::format("unsupported picture size {}x{}", settings.width, settings.height);
        return nullptr;
    }
    std::unique_ptr<H264Encoder> self(new H264Encoder(settings));
    if (WelsCreateSVCEncoder(&self->encoder_) != 0 || !self->encoder_) {
        error = "WelsCreateSVCEncoder failed";
        return nullptr;
    }
    // Quiet: a farm creates hundreds of encoders and the library warns on each.
    int trace_level = WELS_LOG_QUIET;
    self->encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace_level);
    SEncParamExt p;
    // Fills the whole struct, so it has to come before the assignments below.
    self->encoder_->GetDefaultParams(&p);
    const int fps = std::max(settings.fps, 1);
    p.iUsageType = CAMERA_VIDEO_REAL_TIME;
    p.iPicWidth = settings.width;
    p.iPicHeight = settings.height;
    p.iTargetBitrate = std::max(settings.bit_rate, 10'000);
    p.iMaxBitrate = UNSPECIFIED_BIT_RATE;
    p.iRCMode = RC_BITRATE_MODE;
    p.fMaxFrameRate = static_cast<float>(fps);
    p.iTemporalLayerNum = 1;
    p.iSpatialLayerNum = 1;
    p.uiIntraPeriod = static_cast<unsigned>(std::max(settings.idr_interval_frames, 0));  // 0: only when forced
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    p.bPrefixNalAddingCtrl = false;
    p.bEnableFrameSkip = false;
    p.bEnableLongTermReference = false;
    p.iNumRefFrame = 1;
    p.iEntropyCodingModeFlag = 0;  // CAVLC: Baseline has no CABAC
    p.iMultipleThreadIdc = 1;      // parallelism comes from encoding many phones at once
    p.iComplexityMode = LOW_COMPLEXITY;
    p.bEnableDenoise = false;
    p.bEnableBackgroundDetection = false;
    p.bEnableAdaptiveQuant = false;
    p.bEnableSceneChangeDetect = false;  // IDRs only when asked or periodic
    // The single spatial layer carries its own size, rate and bit rate, which must agree with the
    // values above.
    auto& layer = p.sSpatialLayers[0];
    layer.iVideoWidth = settings.width;
    layer.iVideoHeight = settings.height;
    layer.fFrameRate = static_cast<float>(fps);
    layer.iSpatialBitrate = p.iTargetBitrate;
    layer.iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
    layer.uiProfileIdc = PRO_BASELINE;
    layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    if (self->encoder_->InitializeExt(&p) != cmResultSuccess) {
        error = fmt::format("openh264 refused {}x{} at {} bit/s", settings.width, settings.height, settings.bit_rate);
        return nullptr;
    }
    int format = videoFormatI420;
    self->encoder_->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    return self;
}

// encoder_ is null when the library could not create it. Otherwise it is uninitialized first and
// then destroyed.
H264Encoder::~H264Encoder() {
    if (encoder_) {
        encoder_->Uninitialize();
        WelsDestroySVCEncoder(encoder_);
    }
}

EncodedUnit H264Encoder::encode(const I420& picture, bool force_idr) {
    EncodedUnit unit;
    // A picture of another size gives an empty unit and leaves the encoder and the frame index
    // untouched. The strides and planes below rely on the sizes matching.
    if (picture.width != settings_.width || picture.height != settings_.height) return unit;
    // Applies to the EncodeFrame call below, so it must come first.
    if (force_idr) encoder_->ForceIntraFrame(true);
    SSourcePicture src{};
    src.iColorFormat = videoFormatI420;
    src.iPicWidth = picture.width;
    src.iPicHeight = picture.height;
    src.iStride[0] = picture.width;
    // Chroma planes are half as wide: a 360-pixel picture has strides 360, 180 and 180.
    src.iStride[1] = src.iStride[2] = picture.width / 2;
    // The library's struct takes non-const pointers. They point into picture, which must live
    // until EncodeFrame returns.
    src.pData[0] = const_cast<unsigned char*>(picture.y.data());
    src.pData[1] = const_cast<unsigned char*>(picture.u.data());
    src.pData[2] = const_cast<unsigned char*>(picture.v.data());
    // Milliseconds counted from the frame index, not from real time: 0, 200, 400 at 5 fps.
    // Multiplying first keeps rounding from adding up: at 30 fps frame 1 is at 33 and frame 3 at
    // 100.
    src.uiTimeStamp = frame_index_++ * 1000 / std::max(settings_.fps, 1);
    SFrameBSInfo info{};
    // Errors and skipped pictures look the same to the caller: an empty annex_b.
    if (encoder_->EncodeFrame(&src, &info) != cmResultSuccess || info.eFrameType == videoFrameTypeSkip) return unit;
    for (int l = 0; l < info.iLayerNum; ++l) {
        const SLayerBSInfo& layer = info.sLayerInfo[l];
        int size = 0;
        // A layer's NAL units lie back to back in pBsBuf, so the sum of their lengths is the size
        // to copy. Parameter sets arrive in a layer of their own, which is why all layers are
        // joined.
        for (int n = 0; n < layer.iNalCount; ++n) size += layer.pNalLengthInByte[n];
        unit.annex_b.append(reinterpret_cast<const char*>(layer.pBsBuf), static_cast<std::size_t>(size));
    }
    unit.keyframe = info.eFrameType == videoFrameTypeIDR;
    return unit;
}

}  // namespace tessaro::sim
