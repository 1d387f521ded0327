// The server's video loop: at most max_fps pictures a second of the phone's
// screen at the negotiated size, an IDR (with SPS/PPS) at the start, every
// keyframe interval and when the display size changes (a new encoder), the
// AUD and SEI units of the phone's encoder traits, no pictures while the
// screen is off, and the encoder faults the inspection API injects.
#include "phone/phone.hpp"
#include "scrcpy/server_session.hpp"
#include "scrcpy/video_packets.hpp"
#include "screen/screen_snapshot.hpp"
#include "video/annex_b.hpp"
#include "video/frame_source.hpp"
#include "video/video_mode.hpp"
#include "video/video_size.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace tessaro::sim {

namespace {

// Replay loops hold at most this many pictures; a longer keyframe interval
// is cut to it in replay mode (the loop restarts at its IDR).
constexpr int MAX_REPLAY_FRAMES = 300;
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
    // MediaCodec's KEY_I_FRAME_INTERVAL counts time, not pictures.
    const auto keyframe_interval = std::chrono::duration_cast<clock::duration>(
        std::chrono::duration<double>(s.encoder.keyframe_interval_s));
    auto last_keyframe = started;
    // A dark screen composes no new pictures: one black one as it goes off, then silence.
    bool dark_picture_sent = false;
    while (!s.killed) {
        if (!s.video || s.video->closed()) co_return 0;
        if (phone.faults.hardware_encoder_fails && !s.options.software_encoder()) {
            co_return co_await encoder_failure(s, "android.media.MediaCodec$CodecException: Error 0xfffffc0e");
        }
        const auto [dw, dh] = phone.display_size();
        const auto wanted = video_size(dw, dh, s.options.max_size);
        if (!source || wanted != size) {
            // A rotation or a wm size change restarts the encoder, as on a phone.
            // Live: the loop below asks for every IDR. Replay: the loop is one keyframe interval long.
            const int replay_frames = std::clamp(
                static_cast<int>(std::lround(s.encoder.keyframe_interval_s * fps)), 1, MAX_REPLAY_FRAMES);
            EncoderSettings settings{wanted.first, wanted.second, fps, s.options.video_bit_rate,
                                     video_replay_mode() ? replay_frames : 0};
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
        if (clock::now() - last_keyframe >= keyframe_interval) force_idr = true;
        const bool dark = !phone.awake();
        if (!dark) dark_picture_sent = false;
        if (!phone.faults.video_stalled && !(dark && dark_picture_sent)) {
            const auto shot = snapshot_screen(phone, monotonic_ns(), frame++);
            EncodedUnit unit = co_await source->next(shot, force_idr);
            if (s.killed) break;
            if (!unit.annex_b.empty()) {
                if (dark) dark_picture_sent = true;
                if (unit.keyframe) {
                    force_idr = false;
                    last_keyframe = clock::now();
                    if (s.encoder.sei_before_idr) {
                        unit.annex_b = insert_before_first_slice(unit.annex_b, encoder_info_sei());
                    }
                }
                if (video_send_time_sei()) {
                    unit.annex_b = insert_before_first_slice(unit.annex_b, send_time_sei(monotonic_ns()));
                }
                if (s.encoder.access_unit_delimiters) {
                    unit.annex_b.insert(0, access_unit_delimiter(unit.keyframe));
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
