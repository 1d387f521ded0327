// The fan-out: a joiner starts with the group since the latest keyframe and
// continues with the live items without a gap or a repeat, whenever it
// joins; an over-long group leaves joiners waiting for the next keyframe;
// buffers are shared, the end marker is never lost, the cache resets, the
// video size follows the latest SPS.
#include "streaming/frame_fanout.hpp"

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "hex_bytes.hpp"

namespace tessaro::streaming {
namespace {

FrameItem frame(char flag, const std::string& bytes) {
    return std::make_shared<const std::string>(std::string(1, flag) + bytes);
}

// "K1" is a keyframe named 1, "D2" a delta named 2.
FrameItem named(const std::string& name) {
    return frame(name[0] == 'K' ? FRAME_FLAG_KEYFRAME : FRAME_FLAG_DELTA, name);
}

// Everything waiting in the queue, by name; "end" for the end marker.
std::vector<std::string> drain(FrameQueue& queue) {
    std::vector<std::string> names;
    while (auto item = queue.try_pop()) names.push_back(*item ? (*item)->substr(1) : "end");
    return names;
}

class FrameFanoutTest : public ::testing::Test {
protected:
    boost::asio::io_context context;
    FrameFanout fanout{context.get_executor()};
};

TEST_F(FrameFanoutTest, AJoinerGetsTheCurrentGroupThenEveryLiveItemOnce) {
    const std::vector<std::string> stream = {"D0", "K1", "D2", "D3", "K4", "D5", "D6", "D7", "K8", "D9"};
    struct Case {
        std::size_t joins_after;  // items delivered before the viewer subscribes
        FrameQueue::Mode mode;
        std::vector<std::string> want;
    };
    using enum FrameQueue::Mode;
    const std::vector<Case> cases = {
        // Before any keyframe: the delta before it is useless and skipped.
        {0, all_frames, {"K1", "D2", "D3", "K4", "D5", "D6", "D7", "K8", "D9"}},
        {1, all_frames, {"K1", "D2", "D3", "K4", "D5", "D6", "D7", "K8", "D9"}},
        {3, all_frames, {"K1", "D2", "D3", "K4", "D5", "D6", "D7", "K8", "D9"}},
        {4, all_frames, {"K1", "D2", "D3", "K4", "D5", "D6", "D7", "K8", "D9"}},
        {5, all_frames, {"K4", "D5", "D6", "D7", "K8", "D9"}},
        {8, all_frames, {"K4", "D5", "D6", "D7", "K8", "D9"}},
        {10, all_frames, {"K8", "D9"}},
        {3, keyframes_only, {"K1", "K4", "K8"}},
        {7, keyframes_only, {"K4", "K8"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "joins after " << c.joins_after << (c.mode == all_frames ? "" : ", lite"));
        boost::asio::io_context io;
        FrameFanout source(io.get_executor());
        std::shared_ptr<FrameQueue> viewer;
        std::vector<std::string> got;
        for (std::size_t i = 0; i <= stream.size(); ++i) {
            if (i == c.joins_after) viewer = source.subscribe(c.mode);
            if (viewer) {
                // The viewer takes each item as it comes, as a fast one does.
                auto taken = drain(*viewer);
                got.insert(got.end(), taken.begin(), taken.end());
            }
            if (i < stream.size()) source._distribute_frame(named(stream[i]));
        }
        EXPECT_EQ(got, c.want);
    }
}

TEST_F(FrameFanoutTest, AGroupOverItsBoundLeavesJoinersWaitingForTheNextKeyframe) {
    FrameFanout small(context.get_executor(), 10);
    for (const char* name : {"K1", "D2", "D3"}) small._distribute_frame(named(name));  // 3 bytes each
    EXPECT_EQ(small.cached_group().items().size(), 3u);
    small._distribute_frame(named("D4"));  // 12 bytes: over the bound
    EXPECT_EQ(small.cached_group().items().size(), 1u);
    small._distribute_frame(named("D5"));
    EXPECT_EQ(small.cached_group().items().size(), 1u) << "no delta joins a cut group";

    auto joiner = small.subscribe();
    small._distribute_frame(named("D6"));
    small._distribute_frame(named("D7"));
    EXPECT_EQ(drain(*joiner), (std::vector<std::string>{"K1"})) << "D6 and D7 refer to pictures the joiner never got";
    small._distribute_frame(named("K8"));
    small._distribute_frame(named("D9"));
    EXPECT_EQ(drain(*joiner), (std::vector<std::string>{"K8", "D9"}));
    EXPECT_EQ(small.cached_group().items().size(), 2u) << "a new keyframe starts a whole group again";
}

TEST_F(FrameFanoutTest, EveryViewerSharesTheSameBuffer) {
    std::vector<std::shared_ptr<FrameQueue>> viewers;
    for (int i = 0; i < 5; ++i) viewers.push_back(fanout.subscribe());
    const FrameItem item = frame(FRAME_FLAG_KEYFRAME, "xyz");
    fanout._distribute_frame(item);
    for (auto& v : viewers) {
        auto got = v->try_pop();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->get(), item.get());
    }
    EXPECT_EQ(fanout.last_keyframe().get(), item.get());
}

TEST_F(FrameFanoutTest, EndMarkerReplacesWaitingFrames) {
    auto full = fanout.subscribe();
    auto empty = fanout.subscribe();
    fanout._distribute_frame(named("K1"));
    fanout._distribute_frame(named("D2"));
    drain(*empty);
    fanout._signal_stream_end();
    EXPECT_EQ(drain(*full), (std::vector<std::string>{"end"}));
    EXPECT_EQ(drain(*empty), (std::vector<std::string>{"end"}));
}

TEST_F(FrameFanoutTest, UnsubscribedAndClosedQueuesGetNothingMore) {
    auto stays = fanout.subscribe();
    auto leaves = fanout.subscribe();
    auto closes = fanout.subscribe();
    fanout.unsubscribe(leaves);
    fanout.unsubscribe(leaves);  // a second time is harmless
    closes->close();
    fanout._distribute_frame(named("K1"));
    EXPECT_TRUE(stays->has_item());
    EXPECT_FALSE(leaves->has_item());
    EXPECT_FALSE(closes->has_item());
    EXPECT_EQ(fanout.subscriber_count(), 1u) << "the closed queue leaves the set";
}

TEST_F(FrameFanoutTest, ResetForgetsTheGroupAndTheCodecButKeepsTheViewers) {
    auto viewer = fanout.subscribe();
    fanout._distribute_frame(named("K1"));
    fanout._distribute_frame(named("D2"));
    fanout.codec()._sps = "s";
    fanout.codec()._pps = "p";
    fanout.codec()._h264_config = "sp";
    drain(*viewer);

    fanout.reset_cache();
    EXPECT_EQ(fanout.last_keyframe(), nullptr);
    EXPECT_TRUE(fanout.cached_group().items().empty());
    EXPECT_TRUE(fanout.codec()._sps.empty());
    EXPECT_TRUE(fanout.codec()._pps.empty());
    EXPECT_TRUE(fanout.codec()._h264_config.empty());
    EXPECT_EQ(fanout.subscriber_count(), 1u) << "viewers stay through a reconnection";

    // A viewer joining between two servers gets nothing until a keyframe.
    auto between = fanout.subscribe();
    EXPECT_FALSE(between->has_item());
    fanout._distribute_frame(named("D3"));
    fanout._distribute_frame(named("K4"));
    EXPECT_EQ(drain(*between), (std::vector<std::string>{"K4"}));
}

TEST_F(FrameFanoutTest, VideoInfoFollowsTheLatestSps) {
    // Baseline, one macroblock cropped to 14x16 (see the SPS parser's tests).
    const std::string sps = test_support::hex_bytes("00 00 01 67 42 00 1E DA 7E B4");
    const struct {
        const char* name;
        std::string sps;
        bool known;
    } steps[] = {
        {"no SPS yet", "", false},
        {"first SPS", sps, true},
        {"the same SPS again", sps, true},
        {"an SPS that does not parse", "s", false},
        {"the first one back", sps, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        fanout.codec()._sps = step.sps;
        const auto info = fanout.video_info();
        ASSERT_EQ(info.has_value(), step.known);
        if (info) {
            EXPECT_EQ(std::make_pair(info->width, info->height), std::make_pair(14, 16));
        }
    }
    fanout.reset_cache();
    EXPECT_FALSE(fanout.video_info().has_value()) << "a reset forgets the size";
}

}  // namespace
}  // namespace tessaro::streaming
