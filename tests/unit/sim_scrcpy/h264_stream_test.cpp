// The simulated video is real H.264 that a real decoder accepts: ffprobe reads
// every picture at the requested size, SPS and PPS come in band before each
// IDR, and an IDR comes every 2 s or at once when asked for.
#include "video/annex_b.hpp"
#include "video/frame_source.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

namespace tessaro::sim {
namespace {

// Feeds numbered screen snapshots through a live or replay FrameSource and checks the H.264 that
// comes out. produce() runs a coroutine to its end on a private io_context and returns one
// EncodedUnit per picture, asking for an IDR at picture 0 and at forced_idr_at; -1 asks for no
// second one. The tests then split the units by NAL type, let ffprobe decode the joined stream, or
// compare two runs byte by byte. The SEI test needs no encoder: it checks the timestamp's round
// trip and the place where the unit is inserted.
std::vector<EncodedUnit> produce(bool replay, const EncoderSettings& settings, int frames, int forced_idr_at) {
    boost::asio::io_context io;
    std::vector<EncodedUnit> units;
    std::string error;
    boost::asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
            // g++ 12 miscompiles co_await inside a conditional expression.
            std::unique_ptr<FrameSource> source;
            if (replay) source = co_await make_replay_source(settings, error);
            else source = make_live_source(settings, error);
            // Without a source the coroutine ends with no units; the error text is then reported
            // after the loop has run, and the callers' size assertions stop the test.
            if (!source) co_return;
            ScreenSnapshot shot;
            shot.serial = "emulator-5554";
            shot.display_width = 1080;
            shot.display_height = 2400;
            for (int i = 0; i < frames; ++i) {
                shot.frame_number = static_cast<std::uint64_t>(i);
                shot.clock = std::to_string(i);
                units.push_back(co_await source->next(shot, i == 0 || i == forced_idr_at));
            }
        },
        boost::asio::detached);
    // Returns once the coroutine has finished and no work is left, so the locals it captured by
    // reference outlive it.
    io.run();
    EXPECT_TRUE(error.empty()) << error;
    return units;
}

// Returns ffprobe's key=value lines as a map, empty if the process cannot be started. Its stderr
// is merged into the same pipe, so a decoder complaint without an equals sign is gathered under
// "unparsed", which the caller requires to be absent. Counting frames makes ffprobe decode the
// stream rather than just read its headers.
std::map<std::string, std::string> ffprobe(const std::filesystem::path& file) {
    const std::string cmd = std::string(FFPROBE_EXECUTABLE) +
                            " -v error -count_frames -select_streams v:0 -show_entries "
                            "stream=codec_name,profile,width,height,nb_read_frames -of default=noprint_wrappers=1 '" +
                            file.string() + "' 2>&1";
    std::map<std::string, std::string> fields;
    FILE* pipe = popen(cmd.c_str(), "r");
    if (!pipe) return fields;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        const auto eq = s.find('=');
        if (eq == std::string::npos) fields["unparsed"] += s + "\n";
        else fields[s.substr(0, eq)] = s.substr(eq + 1);
    }
    pclose(pipe);
    return fields;
}

TEST(H264Stream, FfprobeDecodesEveryPictureAtTheRequestedSize) {
    if (std::string(FFPROBE_EXECUTABLE).empty() || !std::filesystem::exists(FFPROBE_EXECUTABLE))
        GTEST_SKIP() << "ffprobe is not installed";
    struct Case {
        const char* name;
        bool replay;
        int width, height, fps, bit_rate;
    };
    const std::vector<Case> cases = {
        {"live 272x600 at 5 fps (service defaults)", false, 272, 600, 5, 390625},
        {"live landscape 600x272", false, 600, 272, 5, 390625},
        {"live 464x1024 at 15 fps", false, 464, 1024, 15, 1'000'000},
        {"replay 272x600", true, 272, 600, 5, 390625},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // At 5 fps this gives 15 pictures, an IDR interval of 10 and a forced IDR at 13, so the
        // live cases must have keyframes at 0, 10 and 13.
        const int frames = 3 * c.fps;  // three seconds of video
        const int idr_interval = 2 * c.fps;
        const int forced = frames - 2;
        const auto units = produce(c.replay, {c.width, c.height, c.fps, c.bit_rate, idr_interval}, frames, forced);
        ASSERT_EQ(units.size(), static_cast<std::size_t>(frames));

        std::random_device rd;
        const auto file = std::filesystem::temp_directory_path() / ("sim_video_" + std::to_string(rd()) + ".h264");
        {
            // The inner scope closes the file, and so flushes it, before ffprobe opens it.
            std::ofstream out(file, std::ios::binary);
            for (std::size_t i = 0; i < units.size(); ++i) {
                SCOPED_TRACE(i);
                const auto& u = units[i];
                ASSERT_FALSE(u.annex_b.empty());
                // This checks one direction: the named pictures must be keyframes, while an extra
                // keyframe is not an error here. For replay, the periodic positions are not
                // required, just the first and the forced one.
                const bool want_key = i == 0 || static_cast<int>(i) == forced || (!c.replay && i % idr_interval == 0);
                if (want_key) {
                    EXPECT_TRUE(u.keyframe);
                }
                std::vector<int> types;
                for (const auto& nal : split_nal_units(u.annex_b)) types.push_back(nal.type);
                if (u.keyframe) {
                    EXPECT_EQ(types, (std::vector<int>{7, 8, 5}));  // parameter sets in band before the IDR
                } else {
                    EXPECT_EQ(types, (std::vector<int>{1}));
                }
                // Decoders must also take the send-time SEI the relay benchmark uses.
                out << (i % 2 ? insert_before_first_slice(u.annex_b, send_time_sei(1'000'000'000LL * i)) : u.annex_b);
            }
        }
        const auto info = ffprobe(file);
        std::filesystem::remove(file);
        // The message after << is evaluated only when the check fails, so at() is not reached
        // while the key is missing.
        EXPECT_EQ(info.count("unparsed"), 0u) << info.at("unparsed");
        // The count() guard turns a missing field into an empty string, which fails the comparison
        // instead of throwing out of the test.
        EXPECT_EQ(info.count("codec_name") ? info.at("codec_name") : "", "h264");
        EXPECT_NE((info.count("profile") ? info.at("profile") : "").find("Baseline"), std::string::npos);
        EXPECT_EQ(info.count("width") ? info.at("width") : "", std::to_string(c.width));
        EXPECT_EQ(info.count("height") ? info.at("height") : "", std::to_string(c.height));
        EXPECT_EQ(info.count("nb_read_frames") ? info.at("nb_read_frames") : "", std::to_string(frames));
    }
}

TEST(H264Stream, ReplayLoopIsEncodedOnceAndSharedBySize) {
    // The last value is the IDR interval. With 12 pictures and an interval of 10, pictures 10 and
    // 11 belong to the second pass of the loop, so picture 10 must equal picture 0.
    const EncoderSettings s{272, 600, 5, 390625, 10};
    const auto first = produce(true, s, 12, -1);
    const auto again = produce(true, s, 12, -1);
    ASSERT_EQ(first.size(), 12u);
    ASSERT_EQ(again.size(), 12u);
    for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i].annex_b, again[i].annex_b) << i;
    // The loop repeats from its IDR.
    EXPECT_EQ(first[10].annex_b, first[0].annex_b);
    EXPECT_TRUE(first[10].keyframe);
}

TEST(H264Stream, SendTimeSeiRoundTripsThroughEmulationPrevention) {
    // Zero is a run of zero bytes, and 0x0000000300000001 holds 00 00 00 03 and 00 00 00 01,
    // patterns that H.264 allows inside a unit only with an extra 03 byte slipped in. The value -1
    // shows that the sign survives.
    for (std::int64_t t : {0LL, 1LL, 0x0000000300000001LL, 1'734'000'000'123'456'789LL, -1LL}) {
        SCOPED_TRACE(t);
        const std::string sei = send_time_sei(t);
        // No start code may appear inside the unit.
        EXPECT_EQ(sei.find(std::string("\0\0\1", 3), 4), std::string::npos);
        // The search starts at offset 4 to step over the unit's own start code. The explicit
        // length is needed because a plain literal would end at its first zero byte.
        EXPECT_EQ(sei.find(std::string("\0\0\0", 3), 4), std::string::npos);
        EXPECT_EQ(parse_send_time_sei(sei), t);
    }
    // 0x67 is an SPS (0x67 & 0x1F = 7), not an SEI, so there is no time to return.
    EXPECT_EQ(parse_send_time_sei(std::string("\0\0\0\1\x67\x42", 6)), std::nullopt);

    // An SPS (0x67), a PPS (0x68) and an IDR slice (0x65), the last behind a three-byte start
    // code, so both start code lengths are split. The SEI, type 6, must land after the parameter
    // sets and directly before the slice.
    const std::string au = std::string("\0\0\0\1\x67\x42\0\0\0\1\x68\xce\0\0\1\x65\x88", 17);
    std::vector<int> types;
    for (const auto& nal : split_nal_units(insert_before_first_slice(au, send_time_sei(5)))) types.push_back(nal.type);
    EXPECT_EQ(types, (std::vector<int>{7, 8, 6, 5}));
}

}  // namespace
}  // namespace tessaro::sim
