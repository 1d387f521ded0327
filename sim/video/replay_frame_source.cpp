// Replay video: one loop of access units per (size, rate, bit rate, length), encoded
// once on the pool and then sent as is by every server that asks for it.
#include "screen/screen_renderer.hpp"
#include "video/encode_pool.hpp"
#include "video/frame_source.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>

#include <map>
#include <tuple>
#include <vector>

namespace tessaro::sim {

namespace {

struct ReplayLoop {
    std::vector<EncodedUnit> units;  // starts with an IDR
};

struct CacheEntry {
    std::shared_ptr<const ReplayLoop> loop;       // set once encoded
    std::unique_ptr<boost::asio::steady_timer> ready;  // while encoding: cancelled (and dropped) when the loop is set
};

using LoopKey = std::tuple<int, int, int, int, int>;

// One cache per farm thread: its waiters' timers belong to that thread's
// io_context. A loop is encoded once per thread that streams it.
std::map<LoopKey, CacheEntry>& loop_cache() {
    thread_local std::map<LoopKey, CacheEntry> cache;
    return cache;
}

std::shared_ptr<const ReplayLoop> encode_loop(const EncoderSettings& settings) {
    auto loop = std::make_shared<ReplayLoop>();
    std::string error;
    auto encoder = H264Encoder::create(settings, error);
    if (!encoder) return loop;
    const int frames = std::max(settings.idr_interval_frames, 1);
    ScreenSnapshot shot;
    shot.serial = "REPLAY";
    shot.model = "PRE-ENCODED";
    shot.display_width = settings.width;
    shot.display_height = settings.height;
    for (int i = 0; i < frames; ++i) {
        shot.frame_number = static_cast<std::uint64_t>(i);
        shot.clock = "LOOP " + std::to_string(i);
        auto unit = encoder->encode(to_i420(render_screen(shot, settings.width, settings.height)), i == 0);
        if (!unit.annex_b.empty()) loop->units.push_back(std::move(unit));
    }
    return loop;
}

awaitable<std::shared_ptr<const ReplayLoop>> cached_loop(const EncoderSettings& s) {
    const LoopKey key{s.width, s.height, s.fps, s.bit_rate, s.idr_interval_frames};
    auto& cache = loop_cache();
    auto it = cache.find(key);
    if (it == cache.end()) {
        auto& entry = cache[key];
        entry.ready = std::make_unique<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor,
                                                                  boost::asio::steady_timer::time_point::max());
        std::shared_ptr<const ReplayLoop> loop;
        try {
            auto work = [s] { return encode_loop(s); };
            loop = co_await run_on_encode_pool<std::shared_ptr<const ReplayLoop>>(std::move(work));
        } catch (...) {
            // Leave no half-made entry behind: the next server encodes the loop again.
            cache[key].ready->cancel();
            cache.erase(key);
            throw;
        }
        auto& done = cache[key];
        done.loop = loop;
        done.ready->cancel();
        // The waiters are already woken; the timer must not outlive its io_context.
        done.ready.reset();
        co_return loop;
    }
    while (!it->second.loop) {
        boost::system::error_code ec;
        co_await it->second.ready->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        it = cache.find(key);
        if (it == cache.end()) co_return co_await cached_loop(s);  // the encoding was abandoned
        if (ec && !it->second.loop) {
            // Woken by our own cancellation rather than by the loop being ready.
            auto state = co_await boost::asio::this_coro::cancellation_state;
            if (state.cancelled() != boost::asio::cancellation_type::none) throw boost::system::system_error(ec);
        }
    }
    co_return it->second.loop;
}

class ReplayFrameSource final : public FrameSource {
public:
    explicit ReplayFrameSource(std::shared_ptr<const ReplayLoop> loop) : loop_(std::move(loop)) {}

    awaitable<EncodedUnit> next(const ScreenSnapshot&, bool force_idr) override {
        if (loop_->units.empty()) co_return EncodedUnit{};
        if (force_idr) index_ = 0;
        co_return loop_->units[index_++ % loop_->units.size()];
    }

private:
    std::shared_ptr<const ReplayLoop> loop_;
    std::size_t index_ = 0;
};

}  // namespace

awaitable<std::unique_ptr<FrameSource>> make_replay_source(const EncoderSettings& settings, std::string& error) {
    auto loop = co_await cached_loop(settings);
    if (loop->units.empty()) {
        error = "the replay loop could not be encoded";
        co_return nullptr;
    }
    co_return std::make_unique<ReplayFrameSource>(std::move(loop));
}

}  // namespace tessaro::sim
