// Throughput of the reading loop (splitter and fan-out) over an in-memory
// Annex-B stream shaped like a phone's, with 1 and 200 viewers. Prints MB/s
// and frames/s; build it in Release for figures worth comparing.
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "streaming/frame_fanout.hpp"
#include "streaming/h264_stream_reader.hpp"

namespace {

using namespace tessaro;
using namespace tessaro::streaming;

struct Profile {
    const char* name;
    std::size_t delta_bytes;  // a typical P frame
    std::size_t key_bytes;    // an IDR frame
    int gop;                  // frames per keyframe
};

// One unit: start code, header, random payload without start-code look-alikes.
std::string unit(std::mt19937& rng, std::uint8_t header, std::size_t size) {
    // The length is given because the literal starts with a zero byte; without it the string would
    // come out empty.
    std::string u("\0\0\0\1", 4);
    u.push_back(static_cast<char>(header));
    for (std::size_t i = 0; i < size; ++i) u.push_back(static_cast<char>(rng() % 255 + 1));  // never 00
    return u;
}

// The fixed seed gives the same bytes on every run. Frames are whole, so the result may pass
// `total_bytes` by part of a frame, which the extra reserve covers. With a gop of 50, frames 0, 50
// and 100 are keyframes, each preceded by SPS and PPS.
std::string make_stream(const Profile& p, std::size_t total_bytes) {
    std::mt19937 rng(42);
    std::string stream;
    stream.reserve(total_bytes + p.key_bytes * 2);
    for (int frame = 0; stream.size() < total_bytes; ++frame) {
        if (frame % p.gop == 0) {
            stream += unit(rng, 0x67, 12);  // SPS
            stream += unit(rng, 0x68, 4);   // PPS
            stream += unit(rng, 0x65, p.key_bytes);
        } else {
            stream += unit(rng, 0x41, p.delta_bytes);
        }
    }
    return stream;
}

struct Figures {
    double seconds = 0;
    std::size_t frames = 0;
};

// Builds a fresh context, fan-out and set of queues, so no frames are left over from an earlier
// round. Everything runs on the calling thread inside context.run(), which is why the lambdas may
// capture locals by reference.
Figures run_once(const std::string& stream, int viewers) {
    boost::asio::io_context context;
    FrameFanout fanout(context.get_executor());
    std::vector<std::shared_ptr<FrameFanout::Queue>> queues;
    for (int i = 0; i < viewers; ++i) queues.push_back(fanout.subscribe());

    std::size_t offset = 0;
    // Stands in for the network: it copies the next piece and returns without waiting, so the
    // timing holds no I/O delay. The last piece may be shorter, and after it every call returns 0.
    VideoReader reader = [&](boost::asio::mutable_buffer into) -> core::awaitable<std::size_t> {
        const std::size_t n = std::min(into.size(), stream.size() - offset);
        std::memcpy(into.data(), stream.data() + offset, n);
        offset += n;
        co_return n;
    };
    // Half the viewers keep up and take every frame; the rest never read.
    H264StreamHooks hooks{"bench", [&] {
                              // Steps over every second queue: with 200 viewers the 100 even ones
                              // are popped, and with a single viewer that one is.
                              for (std::size_t i = 0; i < queues.size(); i += 2) queues[i]->try_pop();
                          },
                          {}};
    Figures f;
    const auto start = std::chrono::steady_clock::now();
    boost::asio::co_spawn(context, _stream_h264(std::move(reader), fanout, std::move(hooks)),
                          [&](std::exception_ptr, std::size_t count) { f.frames = count; });
    context.run();
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return f;
}

}  // namespace

int main() {
    const Profile profiles[] = {
        {"tile 270x600 5fps (2 KB P, 12 KB IDR)", 2 * 1024, 12 * 1024, 50},
        {"full 720x1600 30fps (8 KB P, 60 KB IDR)", 8 * 1024, 60 * 1024, 60},
        {"burst (100 KB P, 400 KB IDR)", 100 * 1024, 400 * 1024, 30},
    };
    constexpr std::size_t total = 256u << 20;
    fmt::print("{:<42} {:>8} {:>12} {:>14}\n", "stream", "viewers", "MB/s", "frames/s");
    for (const Profile& p : profiles) {
        // Built once per profile and outside the timed part, so both viewer counts and all rounds
        // read identical bytes.
        const std::string stream = make_stream(p, total);
        for (const int viewers : {1, 200}) {
            Figures best;
            // Keeps the fastest of three rounds, which is the one least disturbed by other load.
            // Zero seconds marks that no round has been kept yet.
            for (int round = 0; round < 3; ++round) {
                const Figures f = run_once(stream, viewers);
                if (best.seconds == 0 || f.seconds < best.seconds) best = f;
            }
            // Bytes are counted once however many viewers there are, in units of 1e6: 268.4 MB
            // read in 0.5 s prints as about 536.9.
            fmt::print("{:<42} {:>8} {:>12.1f} {:>14.0f}\n", p.name, viewers, stream.size() / 1e6 / best.seconds,
                       best.frames / best.seconds);
        }
    }
    return 0;
}
