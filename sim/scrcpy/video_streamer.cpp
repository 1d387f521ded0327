// The server's video loop: at most max_fps pictures a second of the phone's
// screen at the negotiated size, a new encoder (and an IDR with SPS/PPS) when
// the display size changes, and the encoder faults the inspection API injects.
#include "phone/phone.hpp"
#include "scrcpy/server_session.hpp"
#include "scrcpy/video_packets.hpp"
#include "screen/screen_snapshot.hpp"
#include "video/annex_b.hpp"
#include "video/frame_source.hpp"
#include "video/video_mode.hpp"
#include "video/video_size.hpp"

#include <fmt/format.h>

#include <chrono>

namespace tessaro::sim {

namespace {

constexpr int IDR_INTERVAL_SECONDS = 2;
// max_fps=0 means "as fast as the screen changes"; the clock changes all the time.
constexpr int UNLIMITED_FPS = 30;

awaitable<int> encoder_failure(ServerSession& s, std::string_view detail) {
    const std::string line = fmt::format("[server] ERROR: Capture/encoding error: {}\n", detail);
    if (s.err) co_await s.err(line);
    s.close_sockets();
    co_return 1;
}

}  // namespace

awaitable<int> stream_video(ServerSession& s) {
    using clock = std::chrono::steady_clock;
    Phone& phone = s.phone;
    const int fps = s.options.max_fps > 0 ? s.options.max_fps : UNLIMITED_FPS;
    const auto period = std::chrono::nanoseconds(1'000'000'000LL / fps);
    std::unique_ptr<FrameSource> source;
    std::pair<int, int> size{0, 0};
    bool force_idr = true;
    std::uint64_t frame = 0;
    const auto started = clock::now();
    auto next = started;
    bool header_sent = s.options.raw_stream;  // the raw stream has no header
    while (!s.killed) {
        if (!s.video || s.video->closed()) co_return 0;
        if (phone.faults.hardware_encoder_fails && !s.options.software_encoder()) {
            co_return co_await encoder_failure(s, "android.media.MediaCodec$CodecException: Error 0xfffffc0e");
        }
        const auto [dw, dh] = phone.display_size();
        const auto wanted = video_size(dw, dh, s.options.max_size);
        if (!source || wanted != size) {
            // A rotation or a wm size change restarts the encoder, as on a phone.
            EncoderSettings settings{wanted.first, wanted.second, fps, s.options.video_bit_rate,
                                     IDR_INTERVAL_SECONDS * fps};
            std::string error;
            // (g++ 12 miscompiles co_await inside a conditional expression.)
            if (video_replay_mode()) source = co_await make_replay_source(settings, error);
            else source = make_live_source(settings, error);
            if (!source) co_return co_await encoder_failure(s, error);
            size = wanted;
            s.video_size = wanted;
            force_idr = true;
        }
        if (s.reset_video) {
            s.reset_video = false;
            force_idr = true;
        }
        if (!header_sent) {
            const std::string header = video_stream_header(phone.profile.model, size.first, size.second);
            const bool sent = co_await s.video->write(header);
            if (!sent) co_return 0;
            header_sent = true;
        }
        if (!phone.faults.video_stalled) {
            const auto shot = snapshot_screen(phone, monotonic_ns(), frame++);
            EncodedUnit unit = co_await source->next(shot, force_idr);
            if (s.killed) break;
            if (!unit.annex_b.empty()) {
                if (unit.keyframe) force_idr = false;
                if (video_send_time_sei()) {
                    unit.annex_b = insert_before_first_slice(unit.annex_b, send_time_sei(monotonic_ns()));
                }
                if (!s.options.raw_stream) {
                    const auto pts = std::chrono::duration_cast<std::chrono::microseconds>(clock::now() - started);
                    unit.annex_b = video_packets(unit.annex_b, unit.keyframe, pts.count());
                }
                if (!s.video) co_return 0;
                const bool sent = co_await s.video->write(unit.annex_b);
                if (!sent) co_return 0;  // the host closed the socket
            }
        }
        next += period;
        const auto now = clock::now();
        if (now - next > period) next = now;  // far behind: start afresh rather than burst to catch up
        const bool slept = co_await s.sleep_until(next);
        if (!slept) break;
    }
    co_return KILLED_EXIT_STATUS;
}

}  // namespace tessaro::sim
