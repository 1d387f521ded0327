// Live video: render the snapshot at the encoder's size and encode it on the pool.
#include "screen/screen_renderer.hpp"
#include "video/encode_pool.hpp"
#include "video/frame_source.hpp"


namespace tessaro::sim {

namespace {

class LiveFrameSource final : public FrameSource {
public:
    explicit LiveFrameSource(std::shared_ptr<H264Encoder> encoder) : encoder_(std::move(encoder)) {}

    awaitable<EncodedUnit> next(const ScreenSnapshot& shot, bool force_idr) override {
        // The encoder is shared with the pool task so it outlives a cancelled caller.
        auto work = [encoder = encoder_, shot, force_idr] {
            const auto& s = encoder->settings();
            return encoder->encode(to_i420(render_screen(shot, s.width, s.height)), force_idr);
        };
        EncodedUnit unit = co_await run_on_encode_pool<EncodedUnit>(std::move(work));
        co_return unit;
    }

private:
    std::shared_ptr<H264Encoder> encoder_;
};

}  // namespace

std::unique_ptr<FrameSource> make_live_source(const EncoderSettings& settings, std::string& error) {
    std::shared_ptr<H264Encoder> encoder = H264Encoder::create(settings, error);
    if (!encoder) return nullptr;
    return std::make_unique<LiveFrameSource>(std::move(encoder));
}

}  // namespace tessaro::sim
