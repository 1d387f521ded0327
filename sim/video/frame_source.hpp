// Where a video socket's access units come from: a live encoder of the
// phone's rendered screen, or a loop encoded once per size and rate and
// replayed (benchmarks, so that the simulator's CPU does not hide the service's).
#pragma once

#include "phone/sim_stream.hpp"
#include "screen/screen_snapshot.hpp"
#include "video/h264_encoder.hpp"

#include <memory>
#include <string>

namespace tessaro::sim {

class FrameSource {
public:
    virtual ~FrameSource() = default;
    // The next access unit for this moment of the screen; an IDR (with SPS
    // and PPS in front) when force_idr is set. Runs the heavy work on the
    // encoder pool and resumes on the caller's executor.
    virtual awaitable<EncodedUnit> next(const ScreenSnapshot& shot, bool force_idr) = 0;
};

// nullptr with error set when the encoder cannot be created.
std::unique_ptr<FrameSource> make_live_source(const EncoderSettings& settings, std::string& error);
awaitable<std::unique_ptr<FrameSource>> make_replay_source(const EncoderSettings& settings, std::string& error);

}  // namespace tessaro::sim
