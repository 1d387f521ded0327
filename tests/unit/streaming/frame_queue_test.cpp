// One viewer's frame queue: whatever a slow viewer takes must decode, so a
// delta it gets always follows the item it got before it in the stream; a
// waiting keyframe is never lost to a delta; lag and backlog bounds; the
// keyframes-only mode; the end marker; waiting with a deadline.
#include "streaming/frame_queue.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_loop.hpp"

namespace tessaro::streaming {
namespace {

using namespace std::chrono_literals;
using Clock = FrameQueue::Clock;
using test_support::run_loop;

FrameItem item(bool key, int number) {
    return std::make_shared<const std::string>(std::string(1, key ? FRAME_FLAG_KEYFRAME : FRAME_FLAG_DELTA) +
                                               std::to_string(number));
}
int number_of(const FrameItem& f) { return std::stoi(f->substr(1)); }

// Pushes "K1 D2 ..." (K keyframe, D delta, the number its position in the
// stream) at `at`, one millisecond apart, and returns what then waits.
std::vector<std::string> after(FrameQueue& queue, const std::vector<std::string>& pushes,
                               Clock::time_point at = Clock::now()) {
    for (const auto& p : pushes) {
        queue.push(item(p[0] == 'K', std::stoi(p.substr(1))), at);
        at += 1ms;
    }
    std::vector<std::string> out;
    while (auto got = queue.try_pop()) out.push_back(*got ? std::string(is_keyframe(*got) ? "K" : "D") + (*got)->substr(1) : "end");
    return out;
}

TEST(FrameQueue, WhatASlowViewerTakesAlwaysDecodes) {
    // A random stream against a viewer that takes items at random moments
    // and a random lag; each delta taken must be the direct successor of the
    // item taken before it, and the first item taken a keyframe.
    std::mt19937 random(20240611);
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        FrameQueue queue(FrameQueue::Mode::all_frames, {static_cast<std::size_t>(1 + round % 7), 40ms});
        GopCache group(1000);
        auto now = Clock::now();
        int last_taken = -1;
        int taken = 0;
        for (int n = 0; n < 400; ++n) {
            const bool key = n % 37 == 5 || random() % 29 == 0;
            const FrameItem f = item(key, n);
            if (n == 60) queue.replay(group);  // a late joiner: the cached group
            if (n >= 60) queue.push(f, now);
            group.add(f);
            now += std::chrono::milliseconds(random() % 12);
            for (int pops = random() % 3; pops > 0; --pops) {
                auto got = queue.try_pop();
                if (!got) break;
                ASSERT_NE(*got, nullptr);
                const int number = number_of(*got);
                if (last_taken < 0) {
                    EXPECT_TRUE(is_keyframe(*got)) << "the first item is a keyframe, got " << number;
                } else if (!is_keyframe(*got)) {
                    ASSERT_EQ(number, last_taken + 1) << "a delta whose reference was dropped";
                } else {
                    EXPECT_GT(number, last_taken);
                }
                last_taken = number;
                ++taken;
            }
        }
        EXPECT_GT(taken, 20) << "the viewer got video at all";
    }
}

TEST(FrameQueue, DropsOnlyWhereTheDecoderCanPickUpAgain) {
    struct Case {
        const char* what;
        std::size_t max_live_frames;
        std::vector<std::string> pushes;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {"a backlog within the bound is kept whole", 4, {"K1", "D2", "D3", "D4"}, {"K1", "D2", "D3", "D4"}},
        {"a waiting keyframe is never replaced by a delta", 1, {"K1", "D2", "D3"}, {"K1"}},
        {"after a dropped delta the next deltas wait for a keyframe", 2, {"K1", "D2", "D3", "D4", "K5", "D6"},
         {"K5", "D6"}},
        {"deltas before any keyframe are dropped", 4, {"D1", "D2", "K3", "D4"}, {"K3", "D4"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FrameQueue queue(FrameQueue::Mode::all_frames, {c.max_live_frames, 10s});
        queue.replay(GopCache{});  // a viewer that joined before the stream had a keyframe
        EXPECT_EQ(after(queue, c.pushes), c.want);
    }
}

TEST(FrameQueue, AViewerThatLagsTooLongJumpsToTheNextKeyframe) {
    FrameQueue queue(FrameQueue::Mode::all_frames, {100, 1s});
    const auto t0 = Clock::now();
    queue.push(item(true, 1), t0);
    queue.push(item(false, 2), t0 + 500ms);
    queue.push(item(false, 3), t0 + 1500ms);  // K1 has waited 1.5 s
    EXPECT_TRUE(queue.skipping_deltas());
    queue.push(item(false, 4), t0 + 1600ms);
    queue.push(item(true, 5), t0 + 1700ms);
    queue.push(item(false, 6), t0 + 1800ms);
    EXPECT_EQ(after(queue, {}), (std::vector<std::string>{"K5", "D6"})) << "the stale backlog went with the keyframe";
    EXPECT_EQ(queue.dropped(), 4u);
}

TEST(FrameQueue, ReplayedItemsDoNotCountAsLag) {
    GopCache group;
    group.add(item(true, 1));
    for (int n = 2; n <= 300; ++n) group.add(item(false, n));
    FrameQueue queue(FrameQueue::Mode::all_frames, {2, 1s});
    queue.replay(group);
    queue.push(item(false, 301));
    queue.push(item(false, 302));
    const auto got = after(queue, {});
    ASSERT_EQ(got.size(), 302u);
    EXPECT_EQ(got.front(), "K1");
    EXPECT_EQ(got.back(), "D302");
}

TEST(FrameQueue, KeyframesOnlyKeepsTheNewestKeyframe) {
    GopCache group;
    group.add(item(true, 1));
    group.add(item(false, 2));
    group.add(item(false, 3));
    FrameQueue queue(FrameQueue::Mode::keyframes_only);
    queue.replay(group);
    EXPECT_EQ(after(queue, {}), (std::vector<std::string>{"K1"}));
    EXPECT_EQ(after(queue, {"D4", "K5", "D6"}), (std::vector<std::string>{"K5"}));
    EXPECT_EQ(after(queue, {"K7", "D8", "K9"}), (std::vector<std::string>{"K9"})) << "a viewer that is behind gets the newest";
}

TEST(FrameQueue, TheEndMarkerReplacesWaitingFramesAndIsTakenOnce) {
    FrameQueue queue;
    queue.push(item(true, 1));
    queue.push(item(false, 2));
    queue.push(FrameItem{});
    queue.push(item(true, 3));  // nothing comes after the end
    EXPECT_EQ(after(queue, {}), (std::vector<std::string>{"end"}));
    EXPECT_FALSE(queue.has_item());
}

TEST(FrameQueue, WaitingEndsWithAnItemTheDeadlineOrTheClose) {
    run_loop([](core::Executor) -> core::awaitable<void> {
        FrameQueue queue;
        const auto quiet = co_await queue.next(Clock::now() + 20ms);
        EXPECT_EQ(quiet.kind, FrameQueue::Next::Kind::timed_out);

        queue.push(item(true, 1));
        const auto got = co_await queue.next(Clock::now() + 20ms);
        EXPECT_EQ(got.kind, FrameQueue::Next::Kind::frame);
        EXPECT_EQ(number_of(got.item), 1);

        queue.push(FrameItem{});
        const auto end = co_await queue.pop();
        EXPECT_TRUE(end.has_value() && *end == nullptr);

        queue.close();
        const auto closed = co_await queue.next();
        EXPECT_EQ(closed.kind, FrameQueue::Next::Kind::closed);
    });
}

}  // namespace
}  // namespace tessaro::streaming
