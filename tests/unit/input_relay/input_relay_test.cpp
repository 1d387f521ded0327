// The input relay with fake adb and streams and real control channels over
// loopback: target choice, touches and the pending-down fallback, the spacing
// of reconnection tries, the eased swipe, the mapping into each phone's video
// size, and keys, text and scrolls with and without a channel.
#include "input/input_relay.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/log_manager.hpp"
#include "relay_harness.hpp"

namespace tessaro::input {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::DeviceStatus;
using testing::Harness;
using testing::run_loop;

using Lines = std::vector<std::string>;

// Precedence checked here: broadcast first, then a non-empty focus, then the selection. Offline
// phones drop out of broadcast and selection, but a single focused phone is kept even when
// offline. The lists are compared as vectors, so the order counts too: it follows the order in
// which the phones are added below.
TEST(InputRelayTargets, FollowBroadcastFocusAndSelection) {
    // A and B are online and selectable, C online, D and E offline.
    const struct {
        const char* name;
        bool broadcast;
        // Both std::nullopt and an empty string occur in the table and must give the same targets,
        // so code that only tests has_value() would fail the two empty-focus rows.
        std::optional<std::string> focus;
        std::vector<std::string> selected;
        Lines expected;
    } cases[] = {
        {"broadcast ignores focus and selection", true, "C", {"A"}, {"A", "B", "C"}},
        {"focus outside the selection wins alone", false, "C", {"A", "B"}, {"C"}},
        {"focus inside the selection brings the selection", false, "A", {"A", "B"}, {"A", "B"}},
        {"no focus: the selection", false, std::nullopt, {"A", "B"}, {"A", "B"}},
        {"an offline selected phone is not part of the selection", false, std::nullopt, {"A", "D"}, {"A"}},
        {"focus on an offline phone is still tried", false, "E", {}, {"E"}},
        {"focus on an offline selected phone: that phone alone", false, "D", {"A", "D"}, {"D"}},
        {"nothing focused or selected: nobody", false, std::nullopt, {}, {}},
        {"an empty focus (the pointer left the tiles) is no focus", false, "", {"A", "B"}, {"A", "B"}},
        {"an empty focus and no selection: nobody", false, "", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_loop([&](core::Executor ex) -> core::awaitable<void> {
            Harness h(ex);
            // The elements of selected are std::string, so std::count compares the text with
            // serial, not the pointers; the result is true exactly when the row lists this phone.
            for (const auto* serial : {"A", "B", "C"})
                h.add_phone(serial, DeviceStatus::ONLINE,
                            std::count(c.selected.begin(), c.selected.end(), serial) > 0);
            // D is selected in two rows and E in none, so the table covers an offline focus both
            // inside and outside the selection.
            for (const auto* serial : {"D", "E"})
                h.add_phone(serial, DeviceStatus::OFFLINE,
                            std::count(c.selected.begin(), c.selected.end(), serial) > 0);
            h.relay->set_broadcast_mode(c.broadcast);
            h.relay->set_focused_serial(c.focus);
            // Asks for the targets directly, so this test needs no channel and sends no input.
            EXPECT_EQ(h.relay->_get_targets(), c.expected);
            co_return;
        });
    }
}

// A dashboard's own selection replaces the service's (another operator's
// boxes scope nothing) and narrows its broadcast.
TEST(InputRelayTargets, ADashboardsOwnSelectionReplacesTheServices) {
    // The service has A selected; A, B and C are online, D offline.
    const struct {
        const char* name;
        bool broadcast;
        std::optional<std::string> focus;
        std::vector<std::string> own;
        Lines expected;
    } cases[] = {
        {"focus inside the own selection brings it", false, "B", {"B", "C"}, {"B", "C"}},
        {"the service's selection is not this dashboard's", false, "A", {"B", "C"}, {"A"}},
        {"an empty own selection: the focus alone", false, "A", {}, {"A"}},
        {"broadcast reaches the leader and the own selection", true, "A", {"C"}, {"A", "C"}},
        {"broadcast without an own selection: every online phone", true, "A", {}, {"A", "B", "C"}},
        {"an own selection of offline phones only: every online phone", true, "B", {"D"}, {"A", "B", "C"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_loop([&](core::Executor ex) -> core::awaitable<void> {
            Harness h(ex);
            h.add_phone("A", DeviceStatus::ONLINE, true);
            h.add_phone("B", DeviceStatus::ONLINE, false);
            h.add_phone("C", DeviceStatus::ONLINE, false);
            h.add_phone("D", DeviceStatus::OFFLINE, false);
            h.relay->set_broadcast_mode(c.broadcast);
            const std::optional<std::vector<std::string>> own = c.own;
            EXPECT_EQ(h.relay->_get_targets(c.focus, own), c.expected);
            co_return;
        });
    }
}

// Both selected phones have a live channel, so each must receive the same three events in order
// and adb must stay unused.
TEST(InputRelayTouch, LiveChannelGetsEachEventAndUnknownActionsNothing) {
    run_loop([](core::Executor ex) -> core::awaitable<void> {
        Harness h(ex);
        h.add_phone("A", DeviceStatus::ONLINE, true);
        h.add_phone("B", DeviceStatus::ONLINE, true);
        co_await h.give_channel("A");
        co_await h.give_channel("B");
        // This set is global to the process. "other" is no phone of this harness and must survive
        // the down, which shows that only the serials the touch reached are erased; B is not in
        // the set, so erasing it has to be harmless.
        devices::SCREEN_OFF_REQUESTED = {"A", "other"};
        co_await h.relay->touch("down", 100, 200, 540, 1200);
        // The fractional x checks truncation: 110.9 arrives as 110, where rounding would give 111.
        co_await h.relay->touch("move", 110.9, 210, 540, 1200);
        // An action other than down, move or up must leave no line on either channel; the expected
        // list below has no entry for it.
        co_await h.relay->touch("press", 1, 1, 540, 1200);
        co_await h.relay->touch("up", 120, 220, 540, 1200);
        // A touch-down wakes the phones it reached on their next connection.
        EXPECT_EQ(devices::SCREEN_OFF_REQUESTED, std::set<std::string>{"other"});
        // Emptied by hand because the set outlives the harness; the leftover "other" would
        // otherwise be visible to later tests in the same process.
        devices::SCREEN_OFF_REQUESTED.clear();
        const Lines expected = {"down 100,200 in 540x1200", "move 110,210 in 540x1200", "up 120,220 in 540x1200"};
        // Reading a phone's lines also closes its channel, so this comes after the last touch.
        const auto a = co_await h.received("A");
        const auto b = co_await h.received("B");
        EXPECT_EQ(a, expected);
        EXPECT_EQ(b, expected);
        EXPECT_THAT(h.adb->calls, IsEmpty());
    });
}

// Without a channel a touch cannot be streamed, so the relay remembers the down and turns it into
// one tap when the up arrives. In the first row 1080/540 and 2400/1200 are both 2, so the down at
// 100,200 becomes a tap at 200 400. When the physical size or the frame size is missing there is
// no ratio, and the point is passed on as it is.
TEST(InputRelayTouch, WithoutChannelDownAndUpBecomeOneAdbTapAtTheDown) {
    const struct {
        const char* name;
        bool has_stream;
        // An empty FrameSize stands for a physical size that is not known.
        FrameSize native;
        std::int64_t width, height;
        Lines shell;
    } cases[] = {
        {"scaled to the physical screen", true, {1080, 2400}, 540, 1200, {"A: input tap 200 400"}},
        {"physical size unknown: unscaled", true, {}, 540, 1200, {"A: input tap 100 200"}},
        {"no stream at all: unscaled", false, {}, 540, 1200, {"A: input tap 100 200"}},
        {"empty frame: unscaled", true, {1080, 2400}, 0, 0, {"A: input tap 100 200"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_loop([&](core::Executor ex) -> core::awaitable<void> {
            Harness h(ex);
            auto& phone = h.add_phone("A");
            phone.has_stream = c.has_stream;
            phone.native = c.native;
            h.relay->set_focused_serial("A");
            // This first position must not show up anywhere: a tap at 50,60, or at its scaled
            // 100,120, would mean that the older down won.
            co_await h.relay->touch("down", 50, 60, c.width, c.height);
            // A later down replaces the pending one; moves and the up's own
            // position do not matter.
            co_await h.relay->touch("down", 100, 200, c.width, c.height);
            co_await h.relay->touch("move", 150, 250, c.width, c.height);
            co_await h.relay->touch("up", 300, 400, c.width, c.height);
            // An up with no pending down sends nothing.
            co_await h.relay->touch("up", 300, 400, c.width, c.height);
            EXPECT_EQ(h.shell_commands(), c.shell);
            // The call is indexed just below, so a wrong count has to end the body here. The plain
            // ASSERT macros of GoogleTest use a return statement, which a coroutine does not
            // allow, hence CO_ASSERT.
            CO_ASSERT(h.adb->calls.size() == 1);
            const auto& call = h.adb->calls[0];
            EXPECT_EQ(call.timeout, 3.0);
            // The wait for the adb lock has its own limit, shorter than the command's 3 seconds,
            // so that a tap gives up on a busy lock instead of arriving late.
            EXPECT_EQ(call.lock_timeout, std::optional<double>(1.0));
            EXPECT_EQ(call.priority, "input");
        });
    }
}

// The second down goes over the channel and has to clear the position stored by the first. If it
// did not, the up at 60,60, which finds no channel, would complete the old gesture as an adb tap
// at 10,10.
TEST(InputRelayTouch, AGestureOverTheChannelDropsAStalePendingDown) {
    run_loop([](core::Executor ex) -> core::awaitable<void> {
        Harness h(ex);
        h.add_phone("A");
        h.relay->set_focused_serial("A");
        co_await h.relay->touch("down", 10, 10, 100, 100);  // no channel: pending
        co_await h.give_channel("A");
        co_await h.relay->touch("down", 50, 50, 100, 100);  // over the channel
        h.drop_channel("A");
        // Moves the fake clock past the 3 second spacing of reconnection tries, so the up is not
        // held back by the spacing.
        h.now += 10s;
        // The up of the channel's gesture finds no channel: no adb tap at the
        // old pending position.
        co_await h.relay->touch("up", 60, 60, 100, 100);
        EXPECT_THAT(h.adb->calls, IsEmpty());
        const auto lines = co_await h.received("A");
        EXPECT_THAT(lines, ElementsAre("down 50,50 in 100x100"));
    });
}

// Calls the fallback directly and checks the entry it leaves in the log: info when the command
// ran, warn with the reason when it did not run or the phone rejected it.
TEST(InputRelayFallback, TheLogSaysWhetherTheAdbTapRan) {
    const struct {
        const char* name;
        // The fields are the exit code, the output and the error text. The third row ends its
        // error with a newline that the expected message lacks, so the relay has to trim it.
        ShellResult result;
        std::string level;
        std::string message;
    } cases[] = {
        {"ran", {0, "", ""}, "info", "Tap via adb fallback (20,40)"},
        {"lock busy: nothing ran", {-1, "", "adb lock busy"}, "warn", "Tap fallback fallito: adb lock busy"},
        {"phone refused it", {1, "", "Error: bad display\n"}, "warn", "Tap fallback fallito: Error: bad display"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_loop([&](core::Executor ex) -> core::awaitable<void> {
            Harness h(ex);
            // Twice the 100x200 frame used below, so the point 10,20 is logged as (20,40): the
            // message carries the scaled position, not the one passed in.
            h.add_phone("A").native = {200, 400};
            h.adb->result = c.result;
            co_await h.relay->_adb_tap("A", 10, 20, 100, 200);
            // The log is shared by the whole process, so only its newest entry is read. The
            // outcome must therefore be the last thing the tap logs.
            const nlohmann::ordered_json last = logs().history(1).at(0);
            EXPECT_EQ(last["level"], c.level);
            EXPECT_EQ(last["message"], c.message);
            EXPECT_EQ(last["serial"], "A");
        });
    }
}

TEST(InputRelayReconnect, OneTryPerPhoneEveryThreeSecondsAndNeverForMoves) {
    run_loop([](core::Executor ex) -> core::awaitable<void> {
        Harness h(ex);
        auto& phone = h.add_phone("A");
        h.relay->set_focused_serial("A");
        // No channel is prepared, so the one try fails and the tap goes through adb. A tap is a
        // down and an up but must count as a single try.
        co_await h.relay->tap(10, 20, 100, 100);
        EXPECT_EQ(phone.reconnect_tries, 1);
        h.now += 1s;
        co_await h.relay->tap(10, 20, 100, 100);
        // The move leaves no trace in the command list below either: it has no adb fallback,
        // unlike the two taps.
        co_await h.relay->touch("move", 10, 20, 100, 100);
        EXPECT_EQ(phone.reconnect_tries, 1) << "a second try within 3 s";
        // Both taps still reached the phone, through adb.
        EXPECT_THAT(h.shell_commands(), ElementsAre("A: input tap 10 20", "A: input tap 10 20"));

        // The next try after the spacing brings a channel, used at once.
        h.now += 2500ms;
        // With false the channel is not live yet: the next reconnection try delivers it. The clock
        // now stands 1 s + 2.5 s = 3.5 s after the first try, beyond the 3 s spacing, so the tap
        // below is allowed to try.
        co_await h.give_channel("A", false);
        co_await h.relay->tap(10, 20, 100, 100);
        EXPECT_EQ(phone.reconnect_tries, 2);
        // Still the two earlier taps: the third went over the new channel and must not be sent
        // through adb as well.
        EXPECT_EQ(h.adb->calls.size(), 2u);
        const auto lines = co_await h.received("A");
        EXPECT_EQ(lines, (Lines{"down 10,20 in 100x100", "up 10,20 in 100x100"}));
    });
}

TEST(InputRelayReconnect, FailingTryFallsBackToAdbAndEachPhoneHasItsOwnSpacing) {
    run_loop([](core::Executor ex) -> core::awaitable<void> {
        Harness h(ex);
        auto& a = h.add_phone("A", DeviceStatus::ONLINE, true);
        auto& b = h.add_phone("B", DeviceStatus::ONLINE, true);
        // An exception out of the reconnection must be contained by the relay; if it escaped, the
        // key would not reach A through adb, and B would be skipped too.
        a.reconnect_throws = true;
        co_await h.relay->keyevent(4, 0, std::string("A"));
        // The clock has not moved since the first key, so A is inside its spacing and stays at one
        // try, while B has had none yet and gets its first. One spacing shared by all phones would
        // leave B at 0.
        co_await h.relay->keyevent(4, 0, std::string());  // no serial: the targets
        EXPECT_EQ(a.reconnect_tries, 1);
        EXPECT_EQ(b.reconnect_tries, 1);
        EXPECT_THAT(h.shell_commands(), ElementsAre("A: input keyevent 4", "A: input keyevent 4", "B: input keyevent 4"));
        for (const auto& call : h.adb->calls) {
            // Keys use the "shell" priority, whereas the tap and swipe fallbacks use "input"; the
            // lock wait is the same 1 second.
            EXPECT_EQ(call.priority, "shell");
            EXPECT_EQ(call.lock_timeout, std::optional<double>(1.0));
        }
    });
}

// Checks the shape of the gesture: a down at the start, moves that shorten toward the end, one
// move exactly on the end point and an up there. Example for 10 ms and two steps: at i = 1, e = 1
// - (1/2)^2 = 0.75, so x is 750.
TEST(InputRelaySwipe, EasedStepsOnTheChannel) {
    // 1000 px to the right; the moves ease out: e = 1 - (1 - i/steps)^2.
    const struct {
        const char* name;
        // The step counts in these rows fit 60 steps per second held between 2 and 60: 300 ms
        // gives 18, 10 ms would give 0.6 and is raised to 2, and 5000 ms would give 300 and is cut
        // to 60.
        double duration_ms;
        Lines first_events;  // the down and the first moves
        std::size_t events;  // down + (steps - 1) moves + final move + up
        std::size_t pauses;
        // The duration divided by the steps, cast to the clock's own tick. The comparison below is
        // exact, so the relay must truncate the fraction in the same way, for example 300 ms / 18
        // = 16.67 ms.
        InputRelay::Clock::duration pause;
    } cases[] = {
        {"10 ms: two steps", 10, {"down 0,50 in 2000x100", "move 750,50 in 2000x100"}, 4, 1, 5ms},
        {"300 ms: eighteen steps", 300,
         {"down 0,50 in 2000x100", "move 108,50 in 2000x100", "move 209,50 in 2000x100"}, 20, 17,
         std::chrono::duration_cast<InputRelay::Clock::duration>(std::chrono::duration<double>(0.3 / 18))},
        {"a very long swipe keeps sixty steps", 5000, {"down 0,50 in 2000x100", "move 33,50 in 2000x100"}, 62, 59,
         std::chrono::duration_cast<InputRelay::Clock::duration>(std::chrono::duration<double>(5.0 / 60))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_loop([&](core::Executor ex) -> core::awaitable<void> {
            Harness h(ex);
            h.add_phone("A");
            co_await h.give_channel("A");
            h.relay->set_focused_serial("A");
            co_await h.relay->swipe(0, 50, 1000, 50, c.duration_ms, 2000, 100);
            const auto lines = co_await h.received("A");
            // Both the three-iterator std::equal and the index size() - 2 below rely on this
            // length; with fewer lines they would read out of range.
            CO_ASSERT(lines.size() == c.events);
            EXPECT_TRUE(std::equal(c.first_events.begin(), c.first_events.end(), lines.begin()));
            EXPECT_EQ(lines[lines.size() - 2], "move 1000,50 in 2000x100");
            EXPECT_EQ(lines.back(), "up 1000,50 in 2000x100");
            // Ease-out: no interpolated step is longer than the one before
            // (give or take the pixel that truncation moves).
            int previous_x = 0;
            // Large enough that the first step passes whatever its length, yet small enough that
            // adding 1 does not overflow an int.
            int previous_step = 1 << 30;
            // Visits the interpolated moves only: index 0 is the down, and the last two lines are
            // the final move and the up. With four lines just i = 1 is checked.
            for (std::size_t i = 1; i + 2 < lines.size(); ++i) {
                // Skips the five characters of "move "; std::stoi then stops at the comma, which
                // leaves x.
                const int x = std::stoi(lines[i].substr(5));
                EXPECT_LE(x - previous_x, previous_step + 1) << lines[i];
                previous_step = x - previous_x;
                previous_x = x;
            }
            // One pause for each interpolated move, so steps - 1. All of them are equally long:
            // the easing comes from the distances, not from the timing.
            EXPECT_EQ(h.pauses.size(), c.pauses);
            for (const auto& p : h.pauses) EXPECT_EQ(p, c.pause);
        });
    }
}

// Each phone gets the swipe in its own way in a single call. For A the factor is 1080/540 = 2 on
// both axes, so 10,20 to 100,200 becomes 20 40 to 200 400, while the duration is passed on
// unscaled.
TEST(InputRelaySwipe, AdbFallbackScalesBothPoints) {
    run_loop([](core::Executor ex) -> core::awaitable<void> {
        Harness h(ex);
        auto& a = h.add_phone("A", DeviceStatus::ONLINE, true);
        a.native = {1080, 2400};
        h.add_phone("B", DeviceStatus::ONLINE, true);
        co_await h.give_channel("B");
        const InputResult result = co_await h.relay->swipe(10, 20, 100, 200, 250, 540, 1200);
        // The first number counts the phones aimed at, the second those that got the input; a
        // swipe through adb counts as much as one over the channel.
        EXPECT_EQ(result, (InputResult{2, 2}));
        EXPECT_THAT(h.shell_commands(), ElementsAre("A: input swipe 20 40 200 400 250"));
        EXPECT_EQ(h.adb->calls[0].priority, "input");
        const auto b = co_await h.received("B");
        // 250 ms is 15 steps: a down, 14 moves, the final move and the up.
        EXPECT_EQ(b.size(), 17u);
    });
}

TEST(InputRelayPhysicalPixels, WithoutAFrameSizeThePointIsMappedThroughTheScreenOrGoesThroughAdb) {
    // The REST routes give points in the phone's own pixels and no size.
    run_loop([](core::Executor ex) -> core::awaitable<void> {
        Harness h(ex);
        auto& mapped = h.add_phone("mapped", DeviceStatus::ONLINE, true);
        mapped.native = {1080, 2400};
        mapped.video = FrameSize{540, 1200};
        // A live channel is not enough here: the relay needs the physical size to turn the point
        // into a video position, so this phone is served through adb.
        h.add_phone("unknown", DeviceStatus::ONLINE, true);  // channel, screen size not known
        h.add_phone("dead", DeviceStatus::ONLINE, true).native = {1080, 2400};
        co_await h.give_channel("mapped");
        co_await h.give_channel("unknown");

        // Width and height 0 mark a point in physical pixels. For "mapped", 540 * 540/1080 = 270
        // and 1000 * 1200/2400 = 500.
        const InputResult tap = co_await h.relay->tap(540, 1000, 0, 0);
        EXPECT_EQ(tap, (InputResult{3, 3}));
        // 10 ms gives two steps. After mapping, the swipe runs from 50,100 to 50,1100, and the one
        // eased move lands at 100 + 0.75 * 1000 = 850.
        co_await h.relay->swipe(100, 200, 100, 2200, 10, 0, 0);
        const auto lines = co_await h.received("mapped");
        EXPECT_THAT(lines, ElementsAre("down 270,500 in 540x1200", "up 270,500 in 540x1200", "down 50,100 in 540x1200",
                                       "move 50,850 in 540x1200", "move 50,1100 in 540x1200",
                                       "up 50,1100 in 540x1200"));
        const auto unknown = co_await h.received("unknown");
        EXPECT_THAT(unknown, IsEmpty());
        // The coordinates appear unchanged because adb takes physical pixels, which these already
        // are. "mapped" must be missing from this list, or it would have received the input twice.
        EXPECT_THAT(h.shell_commands(),
                    ElementsAre("unknown: input tap 540 1000", "dead: input tap 540 1000",
                                "unknown: input swipe 100 200 100 2200 10", "dead: input swipe 100 200 100 2200 10"));
    });
}

TEST(InputRelayResult, CountsThePhonesThatGotSomething) {
    run_loop([](core::Executor ex) -> core::awaitable<void> {
        Harness h(ex);
        h.add_phone("live", DeviceStatus::ONLINE, true);
        h.add_phone("dead", DeviceStatus::ONLINE, true);
        co_await h.give_channel("live");
        // Text has no fallback: only the phone with a channel gets it.
        const InputResult text = co_await h.relay->text("ciao");
        EXPECT_EQ(text, (InputResult{2, 1}));
        // Makes each later adb command report that it did not run, so a phone that was targeted no
        // longer counts as served.
        h.adb->result = ShellResult{-1, "", "adb lock busy"};
        h.drop_channel("live");
        h.now += 10s;
        const InputResult tap = co_await h.relay->tap(1, 1, 10, 10);
        EXPECT_EQ(tap, (InputResult{2, 0})) << "fallbacks that did not run sent nothing";
        // With no focus and no broadcast the selection is the only source of targets, so clearing
        // it leaves none and both counts drop to 0.
        for (const auto* serial : {"live", "dead"}) h.adb->map.find(serial)->selected = false;
        const InputResult none = co_await h.relay->tap(1, 1, 10, 10);
        EXPECT_EQ(none, (InputResult{0, 0}));
    });
}

// Positions are given in a 540x1200 frame and each phone needs them in its own. The axes scale
// separately: for 720x1600, 270 becomes 360 and 600 becomes 800; for 1200x540 the same point
// becomes 600,270.
TEST(InputRelayBroadcast, PointsMapIntoEachPhonesCurrentVideoSize) {
    run_loop([](core::Executor ex) -> core::awaitable<void> {
        Harness h(ex);
        h.add_phone("same").video = FrameSize{540, 1200};
        h.add_phone("larger").video = FrameSize{720, 1600};
        h.add_phone("landscape").video = FrameSize{1200, 540};
        h.add_phone("unknown");
        // This phone gets no channel. It has both sizes set, so the test can tell which one the
        // adb path uses: the physical one, giving 540 1200, and not the video size, which would
        // give 360 800.
        auto& fallback = h.add_phone("fallback");
        fallback.native = {1080, 2400};
        fallback.video = FrameSize{720, 1600};
        h.add_phone("offline", DeviceStatus::OFFLINE).video = FrameSize{720, 1600};
        // "offline" gets a channel as well, so its empty list at the end is due to its status and
        // not to a missing connection.
        for (const auto* serial : {"same", "larger", "landscape", "unknown", "offline"}) co_await h.give_channel(serial);
        h.relay->set_broadcast_mode(true);

        co_await h.relay->tap(270, 600, 540, 1200);
        // A full scroll of 1.0 arrives as 32767, the largest 16-bit signed value. Scrolls have no
        // adb fallback, so "fallback" shows only the tap and the swipe.
        co_await h.relay->scroll(54, 120, 540, 1200, 0.0, 1.0);
        // The end point lies one past the last pixel. On a channel it is held to the last valid
        // one, 539,1199 or 719,1599, while the adb swipe keeps the full 1080 2400.
        co_await h.relay->swipe(0, 0, 540, 1200, 10, 540, 1200);

        const auto same = co_await h.received("same");
        EXPECT_THAT(same, ElementsAre("down 270,600 in 540x1200", "up 270,600 in 540x1200",
                                      "scroll 54,120 in 540x1200 h=0 v=32767", "down 0,0 in 540x1200",
                                      "move 405,900 in 540x1200", "move 539,1199 in 540x1200",
                                      "up 539,1199 in 540x1200"));
        const auto larger = co_await h.received("larger");
        EXPECT_THAT(larger, ElementsAre("down 360,800 in 720x1600", "up 360,800 in 720x1600",
                                        "scroll 72,160 in 720x1600 h=0 v=32767", "down 0,0 in 720x1600",
                                        "move 540,1200 in 720x1600", "move 719,1599 in 720x1600",
                                        "up 719,1599 in 720x1600"));
        const auto landscape = co_await h.received("landscape");
        EXPECT_EQ(landscape.at(0), "down 600,270 in 1200x540");
        // Unknown size: passed on as given.
        const auto unknown = co_await h.received("unknown");
        EXPECT_EQ(unknown.at(0), "down 270,600 in 540x1200");
        const auto offline = co_await h.received("offline");
        EXPECT_THAT(offline, IsEmpty());
        // Without a channel the tap goes through adb in physical pixels.
        EXPECT_THAT(h.shell_commands(),
                    ElementsAre("fallback: input tap 540 1200", "fallback: input swipe 0 0 1080 2400 10"));
    });
}

TEST(InputRelayKeysAndText, ChannelPathAndWhatHasNoFallback) {
    run_loop([](core::Executor ex) -> core::awaitable<void> {
        Harness h(ex);
        h.add_phone("live", DeviceStatus::ONLINE, true);
        h.add_phone("dead", DeviceStatus::ONLINE, true);
        // Online but neither selected nor focused, so it must receive only the text that names it.
        h.add_phone("other");
        co_await h.give_channel("live");
        co_await h.give_channel("other");
        co_await h.relay->keyevent(66, 1);
        co_await h.relay->text("ciao è");
        // The lower end of the scroll range is -32768, not -32767, so -1.0 and 1.0 are not mirror
        // images on the wire.
        co_await h.relay->scroll(1, 2, 10, 10, -1.0, 0.0);
        // A given serial overrides the targets.
        co_await h.relay->text("solo", std::string("other"));
        const auto live = co_await h.received("live");
        EXPECT_THAT(live, ElementsAre("key down 66 meta 1", "key up 66 meta 1", "text ciao è",
                                      "scroll 1,2 in 10x10 h=-32768 v=0"));
        const auto other = co_await h.received("other");
        EXPECT_THAT(other, ElementsAre("text solo"));
        // The dead phone gets only the key, through adb, without the meta state.
        EXPECT_THAT(h.shell_commands(), ElementsAre("dead: input keyevent 66"));
    });
}

}  // namespace
}  // namespace tessaro::input

namespace tessaro::input {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::DeviceStatus;
using testing::Harness;
using testing::run_loop;

// The first field is the sender's own focus, left empty so that the relay's targets apply. The
// second makes the call return without waiting for input that is still queued, so sent counts only
// what has run by then.
const InputScope QUEUE_ONLY{std::nullopt, true};

// Each phone has its own queue, called a lane. A hanging adb command may block the lane of its
// phone, but neither the other lanes nor the caller, and the blocked taps must still run in the
// order they were sent.
TEST(InputRelayLanes, AHangingPhoneDelaysNeitherTheOthersNorTheSenderAndKeepsItsOwnOrder) {
    run_loop([](core::Executor ex) -> core::awaitable<void> {
        Harness h(ex);
        h.add_phone("fast1");
        h.add_phone("stuck");  // no channel: every tap goes through adb, which hangs
        h.add_phone("fast2");
        co_await h.give_channel("fast1");
        co_await h.give_channel("fast2");
        // Commands for the gated serial wait on this event, which stands in for an adb that does
        // not answer until the test sets it.
        h.adb->gate = std::make_shared<core::AsyncEvent>(ex);
        h.adb->gated_serial = "stuck";
        h.relay->set_broadcast_mode(true);

        for (int i = 1; i <= 3; ++i) {
            const InputResult queued = co_await h.relay->tap(i, i, 100, 100, QUEUE_ONLY);
            EXPECT_EQ(queued.targets, 3u);
        }
        // Lets the work that is ready run, so that the checks below see a state in which only the
        // gated tap is still waiting.
        co_await test_support::settle();
        EXPECT_TRUE(h.adb->calls.empty()) << "the stuck phone's first tap is still hanging";
        for (const auto* serial : {"fast1", "fast2"}) {
            const auto lines = co_await h.received(serial);
            EXPECT_THAT(lines, ElementsAre("down 1,1 in 100x100", "up 1,1 in 100x100", "down 2,2 in 100x100",
                                           "up 2,2 in 100x100", "down 3,3 in 100x100", "up 3,3 in 100x100"))
                << serial;
        }

        // A waiting caller returns once the stuck phone's share has run too.
        h.adb->gate->set();
        // Called with the default scope, so it waits for every lane. The stuck phone has to work
        // off taps 1 to 3 before its fourth, which is why the list below is complete when the call
        // returns.
        const InputResult waited = co_await h.relay->tap(4, 4, 100, 100);
        EXPECT_EQ(waited.targets, 3u);
        // (The fast phones' channels were closed by reading them: their
        // fourth tap went through adb.)
        std::vector<std::string> stuck;
        // The fast phones add their own fourth taps to the command list, so only the stuck phone's
        // entries are compared.
        for (const auto& command : h.shell_commands())
            if (command.rfind("stuck:", 0) == 0) stuck.push_back(command);
        EXPECT_THAT(stuck, ElementsAre("stuck: input tap 1 1", "stuck: input tap 2 2", "stuck: input tap 3 3",
                                       "stuck: input tap 4 4"));
    });
}

TEST(InputRelayLanes, WaitingMovesOfOnePointerCoalesceButNeverAcrossADownOrAnUp) {
    run_loop([](core::Executor ex) -> core::awaitable<void> {
        Harness h(ex);
        auto& phone = h.add_phone("A");
        h.relay->set_focused_serial("A");
        // The down waits for a reconnection while the pointer moves on.
        co_await h.give_channel("A", false);
        // Holds the reconnection that the first down starts. The lane stays busy until the gate
        // opens, so the later events pile up and can be merged.
        phone.reconnect_gate = std::make_shared<core::AsyncEvent>(ex);
        const auto touch = [&](const char* action, int x) {
            return h.relay->touch(action, x, 0, 100, 100, 1.0, QUEUE_ONLY);
        };
        co_await touch("down", 0);
        // All three wait in the lane, and each newer one replaces the move before it, so only x =
        // 3 is sent and two moves are merged away.
        for (int x = 1; x <= 3; ++x) co_await touch("move", x);
        co_await touch("up", 4);
        co_await touch("move", 5);
        co_await touch("move", 6);
        co_await touch("down", 7);
        co_await touch("move", 8);
        co_await touch("up", 9);
        // Two from moves 1 to 3 and one from moves 5 and 6. Move 8 stands alone between a down and
        // an up, so it adds nothing.
        EXPECT_EQ(h.relay->coalesced_moves(), 3u);

        phone.reconnect_gate->set();
        const InputResult last = co_await h.relay->touch("move", 10, 0, 100, 100);  // waits for the lane
        EXPECT_EQ(last.sent, 1u);
        const auto lines = co_await h.received("A");
        // A move merged across the up at 4 or the down at 7 would change where a gesture ends or
        // begins, so both sides of each must survive in order.
        EXPECT_THAT(lines, ElementsAre("down 0,0 in 100x100", "move 3,0 in 100x100", "up 4,0 in 100x100",
                                       "move 6,0 in 100x100", "down 7,0 in 100x100", "move 8,0 in 100x100",
                                       "up 9,0 in 100x100", "move 10,0 in 100x100"));
    });
}

// A phone whose lane is idle gets its input inside the call; one whose lane
// is busy (here, a swipe paused between moves) gets it after the lane's
// earlier input, never in the middle of it.
TEST(InputRelayLanes, InputSentAtOnceNeverOvertakesTheLane) {
    run_loop([](core::Executor ex) -> core::awaitable<void> {
        Harness h(ex);
        h.add_phone("busy");
        h.add_phone("idle");
        co_await h.give_channel("busy");
        co_await h.give_channel("idle");
        // Blocks the relay's pauses, which stops a swipe halfway and keeps its lane busy for as
        // long as the test needs.
        h.pause_gate = std::make_shared<core::AsyncEvent>(ex);
        const InputScope on_busy{std::string("busy"), true};
        co_await h.relay->swipe(0, 0, 90, 0, 10, 100, 100, on_busy);
        // The swipe has already run up to its pause by the time the queue-only call returns, which
        // shows that an idle lane starts its work inside the call.
        EXPECT_EQ(h.pauses.size(), 1u) << "the swipe waits in its first pause";

        h.relay->set_broadcast_mode(true);
        const InputResult tap = co_await h.relay->tap(5, 5, 100, 100, QUEUE_ONLY);
        EXPECT_EQ(tap.targets, 2u);
        EXPECT_EQ(tap.sent, 1u) << "only the idle phone's share has run";
        for (const char* action : {"down", "move", "up"}) {
            const InputResult touched = co_await h.relay->touch(action, 7, 7, 100, 100, 1.0, QUEUE_ONLY);
            // One again means that the idle phone had its event before the call returned, while
            // the busy phone's share was only queued.
            EXPECT_EQ(touched.sent, 1u) << action;
        }
        // Read before the gate opens, so these lines cannot depend on the busy phone making
        // progress.
        const auto idle = co_await h.received("idle");
        EXPECT_THAT(idle, ElementsAre("down 5,5 in 100x100", "up 5,5 in 100x100", "down 7,7 in 100x100",
                                      "move 7,7 in 100x100", "up 7,7 in 100x100"));

        h.pause_gate->set();
        // Broadcast would override the focus in the scope below and send the key to both phones.
        h.relay->set_broadcast_mode(false);
        const InputScope wait_on_busy{std::string("busy"), false};
        co_await h.relay->keyevent(4, 0, std::nullopt, wait_on_busy);  // queued last: runs after the rest
        const auto busy = co_await h.received("busy");
        // The whole swipe comes first: its eased move is 0.75 * 90 = 67.5, cut to 67, and then the
        // end at 90. The tap and the touch follow without splitting it, and the key comes last.
        EXPECT_THAT(busy, ElementsAre("down 0,0 in 100x100", "move 67,0 in 100x100", "move 90,0 in 100x100",
                                      "up 90,0 in 100x100", "down 5,5 in 100x100", "up 5,5 in 100x100",
                                      "down 7,7 in 100x100", "move 7,7 in 100x100", "up 7,7 in 100x100",
                                      "key down 4 meta 0", "key up 4 meta 0"));
    });
}

// A focus carried in the scope takes the place of the relay's single shared one for that call, so
// two senders can drive different phones at the same time without changing each other's target.
TEST(InputRelayOperators, EachSenderDrivesThePhoneUnderItsOwnPointer) {
    run_loop([](core::Executor ex) -> core::awaitable<void> {
        Harness h(ex);
        h.add_phone("A");
        h.add_phone("B");
        co_await h.give_channel("A");
        co_await h.give_channel("B");
        // Operator 1 hovers A, operator 2 then hovers B: the relay's focus
        // (what the devices push shows) is B.
        h.relay->set_focused_serial("A");
        h.relay->set_focused_serial("B");
        // (Named scopes: g++ 12 mishandles such temporaries in a co_await.)
        const InputScope first{std::string("A"), false};
        const InputScope second{std::string("B"), false};
        const InputScope none{};
        co_await h.relay->tap(1, 1, 10, 10, first);
        co_await h.relay->tap(2, 2, 10, 10, second);
        // No serial is given, so the target comes from the scope: the key goes to A although the
        // relay's focus is B.
        co_await h.relay->keyevent(4, 0, std::nullopt, first);
        // A sender without a focus of its own follows the relay's.
        co_await h.relay->text("x", std::nullopt, none);
        // Input sent under a scope must leave the shared focus alone, even after the calls made
        // for A.
        EXPECT_EQ(h.relay->focused_serial(), std::optional<std::string>("B"));
        const auto a = co_await h.received("A");
        EXPECT_THAT(a, ElementsAre("down 1,1 in 10x10", "up 1,1 in 10x10", "key down 4 meta 0", "key up 4 meta 0"));
        const auto b = co_await h.received("B");
        EXPECT_THAT(b, ElementsAre("down 2,2 in 10x10", "up 2,2 in 10x10", "text x"));
    });
}

}  // namespace
}  // namespace tessaro::input
