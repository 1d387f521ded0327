// The viewers' one-slot queues: the newest item wins, the end marker is
// never lost, shared buffers are not copied, and the cache resets.
#include "streaming/frame_fanout.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace tessaro::streaming {
namespace {

FrameItem frame(char flag, const std::string& bytes) {
    return std::make_shared<const std::string>(std::string(1, flag) + bytes);
}

class FrameFanoutTest : public ::testing::Test {
protected:
    boost::asio::io_context context;
    FrameFanout fanout{context.get_executor()};
};

TEST_F(FrameFanoutTest, SlowViewerFindsOnlyTheNewestItem) {
    auto slow = fanout.subscribe();
    EXPECT_FALSE(slow->has_item()) << "nothing is put in a queue at subscription";
    const FrameItem frames[] = {frame(FRAME_FLAG_KEYFRAME, "a"), frame(FRAME_FLAG_DELTA, "b"),
                                frame(FRAME_FLAG_DELTA, "c")};
    for (const auto& f : frames) fanout._distribute_frame(f);
    auto waiting = slow->try_pop();
    ASSERT_TRUE(waiting.has_value());
    EXPECT_EQ(*waiting, frames[2]);
    EXPECT_FALSE(slow->try_pop().has_value());
}

TEST_F(FrameFanoutTest, EveryViewerSharesTheSameBuffer) {
    std::vector<std::shared_ptr<FrameFanout::Queue>> viewers;
    for (int i = 0; i < 5; ++i) viewers.push_back(fanout.subscribe());
    const FrameItem item = frame(FRAME_FLAG_DELTA, "xyz");
    fanout._distribute_frame(item);
    for (auto& v : viewers) {
        auto got = v->try_pop();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->get(), item.get());
    }
}

TEST_F(FrameFanoutTest, EndMarkerReplacesAWaitingFrame) {
    auto full = fanout.subscribe();
    auto empty = fanout.subscribe();
    fanout._distribute_frame(frame(FRAME_FLAG_DELTA, "a"));
    ASSERT_TRUE(empty->try_pop().has_value());
    fanout._signal_stream_end();
    for (auto* q : {full.get(), empty.get()}) {
        auto marker = q->try_pop();
        ASSERT_TRUE(marker.has_value());
        EXPECT_EQ(*marker, nullptr);
        EXPECT_FALSE(q->has_item());
    }
}

TEST_F(FrameFanoutTest, UnsubscribedAndClosedQueuesGetNothingMore) {
    auto stays = fanout.subscribe();
    auto leaves = fanout.subscribe();
    auto closes = fanout.subscribe();
    fanout.unsubscribe(leaves);
    fanout.unsubscribe(leaves);  // a second time is harmless
    closes->close();
    fanout._distribute_frame(frame(FRAME_FLAG_DELTA, "a"));
    EXPECT_TRUE(stays->has_item());
    EXPECT_FALSE(leaves->has_item());
    EXPECT_FALSE(closes->has_item());
    EXPECT_EQ(fanout.subscriber_count(), 1u) << "the closed queue leaves the set";
}

TEST_F(FrameFanoutTest, CacheServesLateViewersUntilReset) {
    EXPECT_EQ(fanout.last_keyframe(), nullptr);
    const FrameItem key = frame(FRAME_FLAG_KEYFRAME, "k");
    fanout._store_keyframe(key);
    fanout.codec()._sps = "s";
    fanout.codec()._pps = "p";
    fanout.codec()._h264_config = "sp";
    auto late = fanout.subscribe();
    EXPECT_EQ(fanout.last_keyframe(), key);
    EXPECT_FALSE(late->has_item());

    fanout.reset_cache();
    EXPECT_EQ(fanout.last_keyframe(), nullptr);
    EXPECT_TRUE(fanout.codec()._sps.empty());
    EXPECT_TRUE(fanout.codec()._pps.empty());
    EXPECT_TRUE(fanout.codec()._h264_config.empty());
    EXPECT_EQ(fanout.subscriber_count(), 1u) << "viewers stay through a reconnection";
}

}  // namespace
}  // namespace tessaro::streaming
