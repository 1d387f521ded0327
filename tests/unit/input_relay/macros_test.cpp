// Tap macros: which gestures a recording keeps, how macros are named and
// replaced, the recording through the relay's touches (scaled to the
// recorded phone), and the replay mapped into the phone's current video.
#include "input/macros.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

// Exercises tap macros from capture to replay: first MacroBook alone, then recordings driven
// through InputRelay with the fake phones of Harness, and last the parser for what "wm size"
// prints. A recording is opened, fed by down and up touches, and closed by a stop that hands back
// the name replay_macro takes. Taps are kept in physical pixels of the recorded phone and
// converted to the video size known at replay. The relay tests are coroutines, so checks that must
// end them use CO_ASSERT: gtest's ASSERT macros contain a plain return, which a coroutine may not
// have.
TEST(MacroBook, KeepsEachCompletedGestureAtItsDown) {
    struct Touch {
        const char* action;
        double x, y;
    };
    const struct {
        const char* name;
        std::vector<Touch> touches;
        // Each gesture is the down's x and y followed by the frame size passed with it, here
        // 100x200 throughout.
        std::vector<Gesture> expected;
    } cases[] = {
        {"a down without an up is not stored", {{"down", 1, 1}}, {}},
        {"an up without an open down is ignored", {{"up", 5, 5}, {"down", 1, 1}, {"up", 9, 9}}, {{1, 1, 100, 200}}},
        {"of two downs in a row the second counts", {{"down", 1, 1}, {"down", 2, 2}, {"up", 3, 3}}, {{2, 2, 100, 200}}},
        {"moves and the up's position do not matter",
         {{"down", 1, 1}, {"move", 4, 4}, {"up", 3, 3}, {"up", 7, 7}, {"down", 8, 8}, {"up", 0, 0}},
         {{1, 1, 100, 200}, {8, 8, 100, 200}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MacroBook book;
        book.capture("down", 50, 50, 100, 200);  // before recording: ignored
        book.begin("A");
        for (const auto& t : c.touches) book.capture(t.action, t.x, t.y, 100, 200);
        // end() both hands over the completed gestures and closes the recording, so a down still
        // open at this point is dropped with it.
        EXPECT_EQ(book.end(), c.expected);
        EXPECT_FALSE(book.is_recording());
    }
}

// An empty name asks for the next "Macro N". Storing "login" in between does not use up a number,
// so the third call gives "Macro 2" and not "Macro 3".
TEST(MacroBook, AutomaticNamesCountOnlyUnnamedMacrosAndANameKeepsItsPlace) {
    MacroBook book;
    EXPECT_EQ(book.store("", {"A", {{1, 1}}}), "Macro 1");
    EXPECT_EQ(book.store("login", {"A", {{2, 2}}}), "login");
    EXPECT_EQ(book.store("", {"A", {{3, 3}}}), "Macro 2");
    // Storing under a taken name replaces the content, so the serial becomes B, but the entry
    // stays second in the list instead of moving to the end.
    EXPECT_EQ(book.store("login", {"B", {{4, 4}}}), "login");
    EXPECT_THAT(book.names(), ElementsAre("Macro 1", "login", "Macro 2"));
    // Stops the test before the next line would dereference a null pointer.
    ASSERT_NE(book.find("login"), nullptr);
    EXPECT_EQ(book.find("login")->serial, "B");
    EXPECT_TRUE(book.erase("login"));
    // A second erase finds nothing and reports that through its result.
    EXPECT_FALSE(book.erase("login"));
    EXPECT_THAT(book.names(), ElementsAre("Macro 1", "Macro 2"));
}

TEST(MacroRecording, StoresTapsForTheRecordedPhoneInItsPhysicalPixels) {
    run_loop([](core::Executor ex) -> core::awaitable<void> {
        Harness h(ex);
        h.add_phone("A").native = {1080, 2400};
        // B's size differs from A's on purpose: scaled to B, the first tap would come out as
        // 360,800 instead of 540,1200.
        h.add_phone("B").native = {720, 1600};
        h.relay->set_focused_serial("A");
        const bool started = co_await h.relay->start_record();
        CO_ASSERT(started);
        EXPECT_TRUE(h.relay->is_recording());
        // The focus moves to B while the user taps in B's tile (its 360x800
        // frame); the macro stays A's, scaled from B's frame to A's screen.
        h.relay->set_focused_serial("B");
        // A start during a running recording answers true but changes nothing: the macro checked
        // below still belongs to A, although B has the focus now.
        const bool again = co_await h.relay->start_record();
        EXPECT_TRUE(again);
        // Neither phone has a control channel in this test, so what the macro keeps does not
        // depend on the touch arriving through one.
        co_await h.relay->touch("down", 180, 400, 360, 800);
        co_await h.relay->touch("up", 180, 400, 360, 800);
        co_await h.relay->tap(10, 10, 360, 800);  // complete taps are not recorded
        // The fraction shows when rounding happens. 36.9 * 1080 / 360 is 110.7, stored as 110;
        // cutting to 36 before scaling would give 108, and rounding to nearest would give 111.
        co_await h.relay->touch("down", 36.9, 80, 360, 800);
        co_await h.relay->touch("up", 36, 80, 360, 800);
        const auto name = co_await h.relay->stop_record();
        EXPECT_FALSE(h.relay->is_recording());
        CO_ASSERT(name == std::optional<std::string>("Macro 1"));
        const MacroRecord* macro = h.relay->macro("Macro 1");
        CO_ASSERT(macro != nullptr);
        EXPECT_EQ(macro->serial, "A");
        // 180 of 360 across 1080 pixels is 540, and 400 of 800 down 2400 pixels is 1200. The tap
        // at 10,10 would show up here as a third pair at 30,30.
        EXPECT_THAT(macro->taps, ElementsAre(std::pair{540, 1200}, std::pair{110, 240}));

        // A recording without a completed gesture stores nothing.
        const bool restarted = co_await h.relay->start_record();
        EXPECT_TRUE(restarted);
        co_await h.relay->touch("down", 1, 1, 360, 800);
        // Passing a name does not force a macro into being: the result is empty and the list below
        // still holds just "Macro 1".
        const auto nothing = co_await h.relay->stop_record("ignored");
        EXPECT_EQ(nothing, std::nullopt);
        // The stop above ended the recording even though it stored nothing, so this one finds none
        // running and gives the same empty result.
        const auto not_recording = co_await h.relay->stop_record();
        EXPECT_EQ(not_recording, std::nullopt);
        EXPECT_THAT(h.relay->list_macros(), ElementsAre("Macro 1"));
        h.relay->delete_macro("Macro 1");
        EXPECT_THAT(h.relay->list_macros(), IsEmpty());
    });
}

// No focus is set here, so the choice falls to the selected phones.
TEST(MacroRecording, ThePhoneIsTheFocusElseTheFirstOnlineSelectedOne) {
    run_loop([](core::Executor ex) -> core::awaitable<void> {
        Harness h(ex);
        // Selected but offline, while "plain" below is online but not selected. Neither meets both
        // conditions, so the start is refused.
        h.add_phone("off", DeviceStatus::OFFLINE, true);
        h.add_phone("plain");
        const bool refused = co_await h.relay->start_record();
        EXPECT_FALSE(refused);
        EXPECT_FALSE(h.relay->is_recording());

        // Both conditions hold for this phone, and it is chosen although "plain" was added
        // earlier.
        h.add_phone("picked", DeviceStatus::ONLINE, true);
        const bool started = co_await h.relay->start_record();
        CO_ASSERT(started);
        co_await h.relay->touch("down", 5, 6, 0, 0);
        co_await h.relay->touch("up", 5, 6, 0, 0);
        const auto name = co_await h.relay->stop_record("mine");
        CO_ASSERT(name == std::optional<std::string>("mine"));
        EXPECT_EQ(h.relay->macro("mine")->serial, "picked");
        // A named recording leaves the counter alone.
        co_await h.relay->start_record();
        co_await h.relay->touch("down", 5, 6, 0, 0);
        co_await h.relay->touch("up", 5, 6, 0, 0);
        const auto automatic = co_await h.relay->stop_record();
        EXPECT_EQ(automatic, std::optional<std::string>("Macro 1"));
    });
}

TEST(MacroReplay, TapsMapFromThePhysicalSizeIntoTheCurrentVideo) {
    const struct {
        const char* name;
        // An empty size means the stream does not know the screen, which makes the replay ask the
        // phone with "wm size".
        FrameSize native;
        std::optional<FrameSize> video;
        std::string wm_size;  // what "wm size" prints
        Lines expected;
        // Commands issued during the replay alone. One "wm size" for three taps means the answer
        // serves the whole replay, and no tap falls back to adb.
        Lines shell;
    } cases[] = {
        {"video smaller than the screen", {1080, 2400}, FrameSize{540, 1200}, "",
         {"down 270,600 in 540x1200", "up 270,600 in 540x1200", "down 50,100 in 540x1200", "up 50,100 in 540x1200",
          "down 0,0 in 540x1200", "up 0,0 in 540x1200"},
         {}},
        {"video size unknown: the physical size", {1080, 2400}, std::nullopt, "",
         {"down 540,1200 in 1080x2400", "up 540,1200 in 1080x2400", "down 100,200 in 1080x2400",
          "up 100,200 in 1080x2400", "down 0,0 in 1080x2400", "up 0,0 in 1080x2400"},
         {}},
        {"physical size from wm size", {}, FrameSize{1080, 2400}, "Physical size: 1080x2400\nOverride size: 720x1600",
         {"down 540,1200 in 1080x2400", "up 540,1200 in 1080x2400", "down 100,200 in 1080x2400",
          "up 100,200 in 1080x2400", "down 0,0 in 1080x2400", "up 0,0 in 1080x2400"},
         {"A: wm size"}},
        {"no size at all: the channel refuses each tap", {}, FrameSize{540, 1200}, "error: no display", {},
         {"A: wm size"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_loop([&](core::Executor ex) -> core::awaitable<void> {
            Harness h(ex);
            auto& phone = h.add_phone("A");
            // Every fake shell command returns this text, including those issued while recording.
            // It must be in place before the replay asks for the size.
            h.adb->result.out = c.wm_size;
            co_await h.give_channel("A");
            h.relay->set_focused_serial("A");
            co_await h.relay->start_record();
            // An empty frame keeps the positions as the physical pixels.
            for (const auto& [x, y] : {std::pair{540, 1200}, std::pair{100, 200}, std::pair{0, 0}}) {
                co_await h.relay->touch("down", x, y, 0, 0);
                co_await h.relay->touch("up", x, y, 0, 0);
            }
            const auto name = co_await h.relay->stop_record("m");
            CO_ASSERT(name.has_value());
            // (Without a known screen the recorded taps went through adb.)
            h.adb->calls.clear();
            // The size is what the stream knows when the replay runs.
            phone.native = c.native;
            // The reference from add_phone is still good after give_channel, because std::map does
            // not move its elements. In the first row 540,1200 recorded on 1080x2400 becomes
            // 270,600 in a 540x1200 video.
            phone.video = c.video;
            const bool completed = co_await h.relay->replay_macro("m");
            // True in the last row as well, where no tap could be placed: completing means the
            // replay ran to its end, not that the phone received something.
            EXPECT_TRUE(completed);
            EXPECT_EQ(h.shell_commands(), c.shell);
            // Three taps give two pauses, so the wait falls between taps and not after the last
            // one.
            EXPECT_THAT(h.pauses, ElementsAre(50ms, 50ms));
            // Closes the channel and reads to the end of the stream, so it has to follow
            // everything that sends.
            const auto received = co_await h.received("A");
            EXPECT_EQ(received, c.expected);
        });
    }
}

TEST(MacroReplay, FailsAtOnceForAnUnknownNameOrADeadChannel) {
    run_loop([](core::Executor ex) -> core::awaitable<void> {
        Harness h(ex);
        auto& phone = h.add_phone("A");
        phone.native = {1080, 2400};
        h.relay->set_focused_serial("A");
        const bool unknown = co_await h.relay->replay_macro("missing");
        EXPECT_FALSE(unknown);

        co_await h.relay->start_record();
        co_await h.relay->touch("down", 1, 2, 1080, 2400);
        co_await h.relay->touch("up", 1, 2, 1080, 2400);
        co_await h.relay->stop_record("m");
        // Taken after the recording, since the touches above may themselves have tried to
        // reconnect. What counts is that the replay adds no further try.
        const int tries_before = phone.reconnect_tries;
        // The phone's stream stands but its channel is down: no reconnection.
        phone.on_reconnect = nullptr;
        const bool replayed = co_await h.relay->replay_macro("m");
        EXPECT_FALSE(replayed);
        EXPECT_EQ(phone.reconnect_tries, tries_before);
        EXPECT_THAT(h.pauses, IsEmpty());
    });
}

// Scanning goes on after a number that no "x" follows: in "12ax34x56" the 12 is passed over and
// 34x56 is found. A missing height gives no size, and so does a width too large for a 32-bit
// integer, instead of a wrapped value.
TEST(WmSize, FirstWidthByHeightInTheText) {
    const struct {
        const char* text;
        std::optional<FrameSize> expected;
    } cases[] = {
        {"Physical size: 1080x2400", FrameSize{1080, 2400}},
        {"Physical size: 1080x2400\nOverride size: 720x1600", FrameSize{1080, 2400}},
        {"12ax34x56", FrameSize{34, 56}},
        {"size 640x", std::nullopt},
        {"", std::nullopt},
        {"99999999999x10", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_wm_size(c.text), c.expected);
    }
}

}  // namespace
}  // namespace tessaro::input
