// The manager with sessions that park before their first attempt (the fake
// phone never answers "get-state"), so that they stay alive until stopped.
#include "streaming/stream_manager.hpp"

#include <gtest/gtest.h>

#include "config/settings.hpp"
#include "core/timing.hpp"
#include "fake_backend.hpp"

namespace tessaro::streaming {
namespace {

using namespace testing;
using nlohmann::ordered_json;

// A manager wired to a fake phone and to a store held in memory, so a test can compare what was
// saved with what the streams run on. The save callback captures this, so a Farm has to stay where
// it was built; moving it would leave the callback pointing at the old object.
struct Farm {
    explicit Farm(core::Executor ex, ordered_json stored = ordered_json::object())
        : backend(std::make_shared<FakeBackend>(ex)), file(std::make_shared<ordered_json>(std::move(stored))) {
        backend->hang_online = true;
        OverridesStore store;
        // The callback shares ownership of the JSON and reads it when called; the empty second
        // field means that loading succeeded.
        store.load = [f = file] { return config::StoreLoad<config::SerialMap>{*f, {}}; };
        store.save = [this](const config::SerialMap& map) {
            // save_error is read at every save, so a test can set it after the construction. A
            // failing save returns before the write and leaves the file as it was.
            if (!save_error.empty()) return config::StoreSave{save_error};
            *file = map;
            return config::StoreSave{};
        };
        manager = std::make_unique<StreamManager>(settings, backend, store);
    }

    config::AppSettings settings;
    std::shared_ptr<FakeBackend> backend;
    std::shared_ptr<ordered_json> file;  // what "device_overrides.json" holds
    std::string save_error;
    // Declared last and so destroyed first, while the fields that its save callback reaches
    // through this still exist.
    std::unique_ptr<StreamManager> manager;
};

const StreamOverrides NONE{};
// What set_device_zoom is expected to apply. Size and frame rate differ from the default 600 and
// 5, so a first zoom has to restart a stream without overrides.
const StreamOverrides ZOOM{720, 15, 500000};

// The first start names no overrides, so the 800 can only come from the record loaded at
// construction.
TEST(StreamManager, StartReusesALiveStreamAndFillsOverridesFromTheRecord) {
    run_loop([](core::Executor ex) -> core::awaitable<void> {
        Farm farm(ex, ordered_json{{"A", {{"max_size", 800}}}});
        auto first = co_await farm.manager->start_stream("A");
        EXPECT_EQ(first->overrides(), (StreamOverrides{800, std::nullopt, std::nullopt}));
        auto again = co_await farm.manager->start_stream("A", {1000, 30, 1});
        EXPECT_EQ(again, first);  // alive: the requested overrides are ignored
        EXPECT_EQ(again->overrides(), (StreamOverrides{800, std::nullopt, std::nullopt}));
        EXPECT_EQ(farm.manager->get_stream("A"), first);
        EXPECT_EQ(farm.manager->get_stream("B"), nullptr);
        // The parked sessions do not end on their own, so they are stopped here before the Farm
        // goes out of scope.
        co_await farm.manager->stop_all();
    });
}

// A start over an ended stream merges field by field: the request gives size 640, the ended stream
// supplies the frame rate 10, and the bit rate stays unset. A restart takes all of this over
// unchanged.
TEST(StreamManager, StartAfterAnEndedStreamKeepsItsOverrides) {
    run_loop([](core::Executor ex) -> core::awaitable<void> {
        Farm farm(ex);
        auto old = co_await farm.manager->start_stream("A", {std::nullopt, 10, std::nullopt});
        co_await old->stop();  // ended, still in the map
        auto fresh = co_await farm.manager->start_stream("A", {640, std::nullopt, std::nullopt});
        EXPECT_NE(fresh, old);
        EXPECT_TRUE(fresh->alive());
        EXPECT_EQ(fresh->overrides(), (StreamOverrides{640, 10, std::nullopt}));

        auto restarted = co_await farm.manager->restart_stream("A");
        EXPECT_NE(restarted, fresh);
        EXPECT_FALSE(fresh->alive());
        EXPECT_EQ(restarted->overrides(), (StreamOverrides{640, 10, std::nullopt}));

        co_await farm.manager->stop_stream("A");
        EXPECT_FALSE(restarted->alive());
        EXPECT_EQ(farm.manager->get_stream("A"), nullptr);
        co_await farm.manager->stop_stream("A");  // nothing to stop: no effect
    });
}

// The given params replace the phone's overrides as a whole, in the stream and in the file, while
// only a given value that differs causes a restart. With 720/9/123 running, size 720 alone
// matches, so the stream stays, but 9 and 123 are dropped from both places. A field left out never
// causes a restart, and when all are absent the phone's entry leaves the file.
TEST(StreamManager, StreamParamsRestartOnlyWhenAGivenValueDiffers) {
    struct Case {
        const char* name;
        StreamOverrides running;  // the stream's overrides before
        ordered_json record;      // the phone's record before
        // A value is compared with what the stream really uses, global settings included: 600 and
        // 5 over no overrides restart nothing, yet they are stored.
        StreamOverrides params;
        bool restarted;
        StreamOverrides after;
        ordered_json stored;  // the file afterwards
    } cases[] = {
        {"same size alone", {720, 9, 123}, {{"max_size", 720}, {"max_fps", 9}, {"bit_rate", 123}},
         {720, std::nullopt, std::nullopt}, false, {720, std::nullopt, std::nullopt},
         ordered_json{{"A", {{"max_size", 720}}}}},
        {"everything absent", {720, 9, 123}, {{"max_size", 720}}, NONE, false, NONE, ordered_json::object()},
        {"equal to the global setting", NONE, nullptr, {600, 5, std::nullopt}, false, {600, 5, std::nullopt},
         ordered_json{{"A", {{"max_size", 600}, {"max_fps", 5}}}}},
        {"new frame rate", {720, 9, 123}, nullptr, {std::nullopt, 20, std::nullopt}, true,
         {std::nullopt, 20, std::nullopt}, ordered_json{{"A", {{"max_fps", 20}}}}},
    };
    for (const auto& c : cases) {
        run_loop([&](core::Executor ex) -> core::awaitable<void> {
            ordered_json stored = ordered_json::object();
            // A null record means the phone has no entry at all, which is not the same as an empty
            // one.
            if (!c.record.is_null()) stored["A"] = c.record;
            Farm farm(ex, stored);
            auto before = co_await farm.manager->start_stream("A", c.running);
            auto result = co_await farm.manager->set_device_stream_params("A", c.params);
            EXPECT_TRUE(result.ok()) << c.name;
            // The plain ASSERT macros contain a return statement, which a coroutine does not
            // allow, hence the CO_ variant.
            CO_ASSERT_NE(result.stream, nullptr);
            EXPECT_EQ(result.stream != before, c.restarted) << c.name;
            // A restart makes a new stream object and ends the old one; without a restart the same
            // object lives on with its overrides changed in place.
            EXPECT_EQ(before->alive(), !c.restarted) << c.name;
            EXPECT_EQ(result.stream->overrides(), c.after) << c.name;
            EXPECT_EQ(*farm.file, c.stored) << c.name;
            // The manager's own map has to agree with the file after each change, or a later save
            // would bring old values back.
            EXPECT_EQ(farm.manager->device_overrides(), c.stored) << c.name;
            co_await farm.manager->stop_all();
        });
    }
}

// Unlike the zoom calls, setting params starts a stream when the phone has none.
TEST(StreamManager, StreamParamsStartAPhoneWithoutStream) {
    run_loop([](core::Executor ex) -> core::awaitable<void> {
        Farm farm(ex);
        auto result = co_await farm.manager->set_device_stream_params("A", {800, std::nullopt, std::nullopt});
        CO_ASSERT_NE(result.stream, nullptr);
        EXPECT_TRUE(result.stream->alive());
        EXPECT_EQ(*farm.file, (ordered_json{{"A", {{"max_size", 800}}}}));
        co_await farm.manager->stop_all();
    });
}

// A failed save leaves the running stream and its overrides untouched, so the stream never runs on
// values that the file lacks. The caller gets the store's error text together with the stream
// still in use.
TEST(StreamManager, FailedSaveReachesTheCallerAndRestartsNothing) {
    run_loop([](core::Executor ex) -> core::awaitable<void> {
        Farm farm(ex);
        auto before = co_await farm.manager->start_stream("A");
        farm.save_error = "disco pieno";
        auto result = co_await farm.manager->set_device_stream_params("A", ZOOM);
        EXPECT_EQ(result.error, "disco pieno");
        EXPECT_EQ(result.stream, before);
        EXPECT_TRUE(before->alive());
        EXPECT_EQ(before->overrides(), NONE);
        co_await farm.manager->stop_all();
    });
}

// Zooming remembers the overrides in force before it, and unzooming puts them back by the same
// rule as set_device_stream_params. Going back to no overrides gives no value that could differ,
// so the unzoom steps restart nothing. A second zoom remembers 720/15/500000 as the state before,
// and the unzoom after it therefore returns to those values.
TEST(StreamManager, ZoomAndUnzoom) {
    struct Step {
        enum { ZOOM_IN, ZOOM_OUT, RESTART } op;
        bool restarted;
        StreamOverrides after;
        ordered_json stored;
    };
    const ordered_json zoom_record{{"A", {{"max_size", 720}, {"max_fps", 15}, {"bit_rate", 500000}}}};
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"zoom then unzoom",
         {{Step::ZOOM_IN, true, ZOOM, zoom_record}, {Step::ZOOM_OUT, false, NONE, ordered_json::object()}}},
        {"unzoom without zoom", {{Step::ZOOM_OUT, false, NONE, ordered_json::object()}}},
        {"second zoom keeps the zoom as the state before",
         {{Step::ZOOM_IN, true, ZOOM, zoom_record},
          {Step::ZOOM_IN, false, ZOOM, zoom_record},
          {Step::ZOOM_OUT, false, ZOOM, zoom_record}}},
        // A rotation or a reconnection while zoomed must not leave the zoom
        // quality stored for good.
        {"a restart while zoomed keeps the state before",
         {{Step::ZOOM_IN, true, ZOOM, zoom_record},
          {Step::RESTART, true, ZOOM, zoom_record},
          {Step::ZOOM_OUT, false, NONE, ordered_json::object()}}},
    };
    for (const auto& c : cases) {
        run_loop([&](core::Executor ex) -> core::awaitable<void> {
            Farm farm(ex);
            auto stream = co_await farm.manager->start_stream("A");
            for (const Step& step : c.steps) {
                StreamParamsResult result;
                if (step.op == Step::ZOOM_IN) {
                    auto zoomed = co_await farm.manager->set_device_zoom("A");
                    result = zoomed;
                } else if (step.op == Step::RESTART) {
                    auto restarted = co_await farm.manager->restart_stream("A");
                    // restart_stream returns only a stream, so it is wrapped in a result to share
                    // the checks below.
                    result.stream = restarted;
                } else {
                    auto unzoomed = co_await farm.manager->unset_device_zoom("A");
                    result = unzoomed;
                }
                CO_ASSERT_NE(result.stream, nullptr);
                EXPECT_EQ(result.stream != stream, step.restarted) << c.name;
                EXPECT_TRUE(result.stream->alive()) << c.name;
                EXPECT_EQ(result.stream->overrides(), step.after) << c.name;
                EXPECT_EQ(*farm.file, step.stored) << c.name;
                // The next step is compared with the stream this one left, not with the first, so
                // `restarted` speaks of one step alone.
                stream = result.stream;
            }
            co_await farm.manager->stop_all();
        });
    }
}

// Neither call may create a stream or write a record for a phone that is not streaming.
TEST(StreamManager, ZoomWithoutAStreamDoesNothing) {
    run_loop([](core::Executor ex) -> core::awaitable<void> {
        Farm farm(ex);
        auto zoomed = co_await farm.manager->set_device_zoom("A");
        auto unzoomed = co_await farm.manager->unset_device_zoom("A");
        EXPECT_EQ(zoomed.stream, nullptr);
        EXPECT_EQ(unzoomed.stream, nullptr);
        EXPECT_TRUE(farm.manager->streams().empty());
        EXPECT_EQ(*farm.file, ordered_json::object());
    });
}

// A load error has to stop the construction: a manager that went on with an empty map could
// overwrite the stored overrides at its next save.
TEST(StreamManager, UnreadableOverridesFailTheConstruction) {
    boost::asio::io_context io;
    config::AppSettings settings;
    OverridesStore store;
    store.load = [] { return config::StoreLoad<config::SerialMap>{{}, "device_overrides.json: parse error"}; };
    EXPECT_THROW(StreamManager(settings, std::make_shared<FakeBackend>(io.get_executor()), store), std::runtime_error);
}

// Three calls for the same phone overlap, two of which may replace the stream. The order in which
// they finish is left open, so the test checks only what holds in any order: one stream is kept
// and alive, and the first one is gone.
TEST(StreamManager, OverlappingCallsForOnePhoneLeaveOneLiveStream) {
    run_loop([](core::Executor ex) -> core::awaitable<void> {
        Farm farm(ex);
        auto first = co_await farm.manager->start_stream("A");
        // Sized in advance so that each call writes its own slot, whichever finishes first.
        std::vector<std::shared_ptr<DeviceStream>> returned(3);
        std::vector<std::function<core::awaitable<void>()>> calls = {
            [&]() -> core::awaitable<void> {
                auto stream = co_await farm.manager->restart_stream("A");
                returned[0] = stream;
            },
            [&]() -> core::awaitable<void> {
                auto stream = co_await farm.manager->start_stream("A");
                returned[1] = stream;
            },
            [&]() -> core::awaitable<void> {
                auto r = co_await farm.manager->set_device_stream_params("A", {500, std::nullopt, std::nullopt});
                returned[2] = r.stream;
            },
        };
        auto errors = co_await core::gather(std::move(calls));
        // Errors of the calls come back as values, so a failed call would go unnoticed without
        // this check.
        for (const auto& e : errors) EXPECT_EQ(e, nullptr);
        auto kept = farm.manager->get_stream("A");
        CO_ASSERT_NE(kept, nullptr);
        EXPECT_TRUE(kept->alive());
        EXPECT_FALSE(first->alive());
        for (const auto& stream : returned) {
            CO_ASSERT_NE(stream, nullptr);
            // A call may return a stream that a later call has since replaced, but that one must
            // have ended by now.
            EXPECT_TRUE(stream == kept || !stream->alive()) << "a second live session for one phone";
        }
        co_await farm.manager->stop_all();
        EXPECT_FALSE(kept->alive());
        EXPECT_TRUE(farm.manager->streams().empty());
    });
}

// The start of B overlaps stop_all, which must not finish with B still running. The start still
// returns its stream, though already stopped, so the caller gets no null pointer.
TEST(StreamManager, StopAllAlsoStopsAStreamStartedMeanwhile) {
    run_loop([](core::Executor ex) -> core::awaitable<void> {
        Farm farm(ex);
        auto a = co_await farm.manager->start_stream("A");
        // Held outside the calls so that alive() can still be asked once the manager has let go of
        // the stream.
        std::shared_ptr<DeviceStream> b;
        std::vector<std::function<core::awaitable<void>()>> calls = {
            [&]() -> core::awaitable<void> { co_await farm.manager->stop_all(); },
            [&]() -> core::awaitable<void> {
                auto started = co_await farm.manager->start_stream("B");
                b = started;
            },
        };
        auto errors = co_await core::gather(std::move(calls));
        for (const auto& e : errors) EXPECT_EQ(e, nullptr);
        CO_ASSERT_NE(b, nullptr);
        EXPECT_FALSE(a->alive());
        EXPECT_FALSE(b->alive());
        EXPECT_TRUE(farm.manager->streams().empty());
    });
}

// Settings below 1 are raised to 1, since without a permit no start could go ahead. The sign has
// to be handled before the conversion: -3 turned straight into a size_t would be a huge number of
// permits.
TEST(StreamManager, StartPermitsNeverDropToZero) {
    boost::asio::io_context io;
    auto backend = std::make_shared<FakeBackend>(io.get_executor());
    // The save callback stays empty because this test only constructs managers and changes no
    // overrides.
    OverridesStore empty{[] { return config::StoreLoad<config::SerialMap>{}; }, {}};
    struct Case {
        int setting;
        std::size_t permits;
    } cases[] = {{4, 4}, {1, 1}, {0, 1}, {-3, 1}, {32, 32}};
    for (const auto& c : cases) {
        config::AppSettings settings;
        settings.stream.max_concurrent_stream_starts = c.setting;
        EXPECT_EQ(StreamManager(settings, backend, empty).start_permits(), c.permits) << c.setting;
    }
}

}  // namespace
}  // namespace tessaro::streaming
