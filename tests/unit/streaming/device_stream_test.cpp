// A stream session against the scripted adb and server of fake_backend.hpp:
// real loopback sockets, real timers, fake phones.
#include "streaming/device_stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/ip/tcp.hpp>

#include "config/settings.hpp"
#include "devices/device_state.hpp"
#include "fake_backend.hpp"
#include "input/control_channel.hpp"

namespace tessaro::streaming {
namespace {

using namespace testing;

// Takes int values so that bytes above 0x7F can be listed without a narrowing error. Zero bytes
// are kept as data, where a string built from a plain literal would end at the first 0x00 of a
// start code.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// SPS of a 14x16 baseline picture, PPS, IDR slice, two delta slices and the
// start of a third, so that the splitter can close the second delta frame.
const std::string SPS = bytes({0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1E, 0xDA, 0x7E, 0xB4});
// The low five bits of the byte after each start code give the NAL type: 0x67 is 7 (SPS), 0x68 is
// 8 (PPS), 0x65 is 5 (IDR slice) and 0x41 is 1 (a non-IDR slice).
const std::string PPS = bytes({0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80});
const std::string IDR = bytes({0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00});
const std::string DELTA = bytes({0, 0, 0, 1, 0x41, 0x9A, 0x02});
// These constants are built at start-up in the order they are defined, so the parts must stay
// above this line. The last piece is a start code and a header byte without a payload: its start
// code is what marks the end of the unit before it.
const std::string VIDEO = SPS + PPS + IDR + DELTA + DELTA + bytes({0, 0, 0, 1, 0x41});

// Short timings for sessions that run against real timers. The scale does not show in the logged
// pause text: the pause test at the end runs with 0.02 as well and still expects announced values
// of about 2 to 4.5 seconds.
StreamTimings quick_timings() {
    StreamTimings t;
    t.backoff_scale = 0.02;
    t.control_retry = std::chrono::milliseconds(200);
    t.control_loss_grace = std::chrono::milliseconds(100);
    return t;
}

// Both halves of one test session. The backend is the same object the stream works with, so a test
// can change its script or read its records while the session runs.
struct Session {
    std::shared_ptr<FakeBackend> backend;
    std::shared_ptr<DeviceStream> stream;
};

// Builds a session but does not start it, so the caller can still replace hooks and answers or
// subscribe a viewer before start(). Each call makes its own backend with empty records, even when
// the serial is used again.
Session make_session(core::Executor ex, const config::AppSettings& settings, const std::string& serial,
                     StreamOverrides overrides = {}, StreamTimings timings = quick_timings()) {
    auto backend = std::make_shared<FakeBackend>(ex);
    backend->video_bytes = VIDEO;
    // The size reply is what native_size() is later checked against. Other commands succeed with
    // no output, and for "forward" that success is needed: FakeBackend opens or removes its
    // listener only after an ok answer.
    backend->answer = [](const std::vector<std::string>& args) {
        if (args.size() == 3 && args[0] == "shell" && args[1] == "wm") return AdbExecResult{true, "Physical size: 1080x2400", {}};
        return AdbExecResult{true, {}, {}};
    };
    // The stream gets the serial under which the log helpers later look up its messages, so a test
    // must query the same serial it passed here.
    auto stream = std::make_shared<DeviceStream>(ex, serial, settings, backend, nullptr, overrides, timings);
    return {backend, stream};
}

// Returns what follows the last "scid=" up to the end of the command, so the command must contain
// it and have it as its last argument: "max_fps=5 scid=0a1b2c3d" gives "0a1b2c3d".
std::string scid_of(const std::string& command) { return command.substr(command.rfind("scid=") + 5); }

// The length is compared first because the sizes are unsigned: with a tail longer than s the
// subtraction would wrap to a huge position and compare() would throw. An empty tail matches any
// string.
bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The viewer subscribes before start(), so it is already waiting when the session gives up. Its
// first item must be the end marker, since no video ever flowed.
TEST(DeviceStream, MissingServerFileEndsTheSessionAndTellsViewers) {
    config::AppSettings settings;
    run_loop([&](core::Executor ex) -> core::awaitable<void> {
        const std::string serial = fresh_serial("no-file");
        auto s = make_session(ex, settings, serial);
        s.backend->server_file.reset();
        auto viewer = s.stream->subscribe();
        co_await s.stream->start();
        auto item = co_await viewer->pop();
        // Two levels are checked here: the optional must hold an item, and the pointer inside that
        // item must be null. An empty optional would be a different outcome.
        CO_ASSERT_TRUE(item.has_value());
        EXPECT_EQ(*item, nullptr);  // the end marker
        // The marker and the end of the session are separate events, so alive() is polled instead
        // of being read straight after the pop.
        const bool ended = co_await wait_until([&] { return !s.stream->alive(); });
        EXPECT_TRUE(ended);
        EXPECT_TRUE(logged(serial, "scrcpy-server non trovato, stream impossibile"));
        EXPECT_TRUE(s.backend->server_commands.empty());
    });
}

// Follows one healthy session from start to stop: the commands sent, the frames delivered, then
// the clean-up. The fake writes the video before it accepts the control socket, so the two are
// awaited separately.
TEST(DeviceStream, StreamsAccessUnitsAndStopLeavesNothingBehind) {
    config::AppSettings settings;
    run_loop([&](core::Executor ex) -> core::awaitable<void> {
        const std::string serial = fresh_serial("streams-1");
        auto s = make_session(ex, settings, serial);
        auto viewer = s.stream->subscribe();
        co_await s.stream->start();
        co_await s.stream->start();  // a running session ignores a second start
        const bool flowing = co_await wait_until([&] { return s.stream->last_keyframe() != nullptr; });
        CO_ASSERT_TRUE(flowing);
        const bool controlled = co_await wait_until([&] { return s.stream->control() != nullptr; });
        EXPECT_TRUE(controlled);

        // Exactly one command also shows that the second start() launched no second server.
        CO_ASSERT_EQ(s.backend->server_commands.size(), 1u);
        const std::string command = s.backend->server_commands[0];
        const std::string scid = scid_of(command);
        // Default settings without overrides must give these values. The scid is read from the
        // command itself, so this check fixes its place at the end, and the next two fix its form:
        // eight lowercase hexadecimal digits.
        EXPECT_TRUE(ends_with(command, "max_size=600 max_fps=5 video_bit_rate=390625 scid=" + scid)) << command;
        EXPECT_EQ(scid.size(), 8u);
        EXPECT_EQ(scid.find_first_not_of("0123456789abcdef"), std::string::npos) << scid;

        // Kept in a local because forwarded_port() is 0 after stop(), while the checks on the
        // removed forward still need the number.
        const int port = s.stream->forwarded_port();
        EXPECT_GE(port, BASE_PORT);
        EXPECT_LE(port, BASE_PORT + 999);
        EXPECT_TRUE(s.backend->ran("shell input keyevent KEYCODE_WAKEUP"));
        EXPECT_TRUE(s.backend->ran("push /fake/tools/scrcpy-server /data/local/tmp/scrcpy-server.jar"));
        // The socket name on the phone's side must carry the same scid as the server command, or
        // the forward would lead to a socket that server does not listen on.
        EXPECT_TRUE(s.backend->ran(fmt::format("forward tcp:{} localabstract:scrcpy_{}", port, scid)));

        // A frame is one flag byte followed by the unit's bytes with their start codes. SPS and
        // PPS travel with the IDR slice in one keyframe, so a viewer who receives it has what a
        // decoder needs to begin.
        EXPECT_EQ(*s.stream->last_keyframe(), std::string(1, FRAME_FLAG_KEYFRAME) + SPS + PPS + IDR);
        // The SPS codes a single 16x16 macroblock and crops one chroma unit, two luma columns, on
        // the right: 16 - 2 = 14 wide and 16 high. The native size comes from the scripted "wm"
        // answer instead and is independent of the video.
        EXPECT_EQ(s.stream->video_size(), (VideoSize{14, 16}));
        EXPECT_EQ(s.stream->native_size(), (std::pair{1080, 2400}));
        // The viewer took nothing yet: both items wait, the keyframe first.
        auto first = viewer->try_pop();
        // try_pop() returns at once, so a missing frame fails the check below instead of leaving
        // the test suspended.
        auto second = viewer->try_pop();
        CO_ASSERT_TRUE(first.has_value() && second.has_value());
        EXPECT_EQ(**first, std::string(1, FRAME_FLAG_KEYFRAME) + SPS + PPS + IDR);
        EXPECT_EQ(**second, std::string(1, FRAME_FLAG_DELTA) + DELTA);

        co_await s.stream->stop();
        EXPECT_FALSE(s.stream->alive());
        EXPECT_EQ(s.stream->control(), nullptr);
        EXPECT_EQ(s.stream->forwarded_port(), 0);
        EXPECT_TRUE(s.backend->ran(fmt::format("forward --remove tcp:{}", port)));
        EXPECT_FALSE(s.backend->forward_open(port));
        // Only terminate() sets this flag; a child that ended through exit() leaves it false. It
        // therefore shows that the session itself ended the server.
        EXPECT_TRUE(s.backend->servers[0]->terminated());
        auto end = viewer->try_pop();
        CO_ASSERT_TRUE(end.has_value());
        EXPECT_EQ(*end, nullptr);
        // Still one command: closing the sockets during stop() was not taken for a lost stream
        // that needs a restart.
        EXPECT_EQ(s.backend->server_commands.size(), 1u);
    });
}

// The user's choice is held in a process-wide set keyed by serial. Each case has its own fixed
// serial, so neither sees the other's entry.
TEST(DeviceStream, WakesThePhoneUnlessTheUserSwitchedItsScreenOff) {
    config::AppSettings settings;
    struct Case {
        const char* serial;
        bool screen_off;
    } cases[] = {{"wake-on", false}, {"wake-off", true}};
    // run_loop returns only when the body has ended, so the references captured here stay valid
    // across its suspensions.
    for (const auto& c : cases) {
        run_loop([&](core::Executor ex) -> core::awaitable<void> {
            // Must be in the set before start(), because the wake-up is decided while the session
            // is starting.
            if (c.screen_off) devices::SCREEN_OFF_REQUESTED.insert(c.serial);
            auto s = make_session(ex, settings, c.serial);
            co_await s.stream->start();
            // The start of the server is the point of comparison: a wake-up must have been
            // recorded by then, and without one by then the phone counts as left dark.
            const bool started = co_await wait_until([&] { return !s.backend->server_commands.empty(); });
            EXPECT_TRUE(started);
            EXPECT_EQ(s.backend->ran("shell input keyevent KEYCODE_WAKEUP"), !c.screen_off) << c.serial;
            co_await s.stream->stop();
            // The set outlives the session, so the entry is taken out again to keep it from
            // reaching later tests.
            devices::SCREEN_OFF_REQUESTED.erase(c.serial);
        });
    }
}

// An encoding error reported by the server must mark the phone, restart the stream with the
// software encoder, and hold for later sessions of the same serial.
TEST(DeviceStream, HardwareEncoderFailureMovesThePhoneToTheSoftwareEncoder) {
    config::AppSettings settings;
    run_loop([&](core::Executor ex) -> core::awaitable<void> {
        const std::string serial = fresh_serial("encoder");
        auto s = make_session(ex, settings, serial, {720, 15, 500000});
        // Runs for each server whose control socket is accepted, not just the first. The second
        // one reports the error too, which is why the wait below asks for at least two commands
        // and not exactly two.
        s.backend->on_control_connected = [](FakeServer& server) {
            if (server.terminated()) return;
            server.say("[server] ERROR: Capture/encoding error: android.media.MediaCodec$CodecException");
        };
        co_await s.stream->start();
        const bool restarted = co_await wait_until([&] { return s.backend->server_commands.size() >= 2; });
        CO_ASSERT_TRUE(restarted);
        const std::string first = s.backend->server_commands[0];
        const std::string second = s.backend->server_commands[1];
        // The rate is directly followed by the scid, so no encoder was named and the phone's own
        // choice applied. With the same overrides the rate is 8000000 here and 1000000 once the
        // software encoder is named.
        EXPECT_TRUE(ends_with(first, "video_bit_rate=8000000 scid=" + scid_of(first))) << first;
        EXPECT_TRUE(ends_with(second, "video_bit_rate=1000000 video_encoder=OMX.google.h264.encoder scid=" + scid_of(second)))
            << second;
        // The registry is process-wide, but the serial is fresh, so the mark can only come from
        // this session.
        EXPECT_TRUE(HW_ENCODER_FAILED.contains(serial));
        EXPECT_TRUE(logged(serial, fmt::format("Encoder hw fallito per {}, prossimo tentativo con software", serial)));
        co_await s.stream->stop();

        // The mark outlives the session: a new one starts on the software path.
        auto again = make_session(ex, settings, serial);
        // This session has a new backend whose hook was not set, so no error is reported: the
        // software encoder in its first command can come only from the stored mark.
        co_await again.stream->start();
        const bool started = co_await wait_until([&] { return !again.backend->server_commands.empty(); });
        CO_ASSERT_TRUE(started);
        // Only the encoder is looked up, because this session runs without the overrides and its
        // other figures differ.
        EXPECT_NE(again.backend->server_commands[0].find("video_encoder=OMX.google.h264.encoder"), std::string::npos);
        co_await again.stream->stop();
    });
}

// With the software encoder already chosen in the settings there is nothing to fall back to: the
// same kind of error must restart the stream, but neither mark the phone nor log a switch.
TEST(DeviceStream, EncoderFailureOnTheSoftwareSettingOnlyRestarts) {
    config::AppSettings settings;
    settings.stream.software_encoder = true;
    run_loop([&](core::Executor ex) -> core::awaitable<void> {
        const std::string serial = fresh_serial("software");
        auto s = make_session(ex, settings, serial);
        s.backend->on_control_connected = [](FakeServer& server) {
            if (!server.terminated()) server.say("[server] ERROR: Capture/encoding error: codec gone");
        };
        co_await s.stream->start();
        const bool restarted = co_await wait_until([&] { return s.backend->server_commands.size() >= 2; });
        CO_ASSERT_TRUE(restarted);  // the video socket was closed all the same
        EXPECT_FALSE(HW_ENCODER_FAILED.contains(serial));
        // Searches within each message, since the text goes on with the serial and further words
        // that an exact comparison would have to repeat.
        for (const auto& message : messages_for(serial)) EXPECT_EQ(message.find("Encoder hw fallito"), std::string::npos);
        co_await s.stream->stop();
    });
}

// An error line read while the session waits for readiness must fail that attempt, even if a
// readiness line comes right after it.
TEST(DeviceStream, ServerErrorBeforeReadinessFailsTheAttemptAndThePushIsRepeated) {
    config::AppSettings settings;
    run_loop([&](core::Executor ex) -> core::awaitable<void> {
        const std::string serial = fresh_serial("server-error");
        auto s = make_session(ex, settings, serial);
        // The hook runs inside start_server(), so both lines are queued before the session can
        // read the first. Their order matters: with the readiness line first, the error would no
        // longer come before readiness.
        s.backend->on_server_start = [](FakeServer& server) {
            server.say("[server] ERROR: Could not find any encoder");
            server.say("[server] INFO: Device: [Sim] late readiness");
        };
        co_await s.stream->start();
        const bool retried = co_await wait_until([&] { return s.backend->server_commands.size() >= 2; });
        CO_ASSERT_TRUE(retried);
        EXPECT_TRUE(logged(serial, "Errore stream: scrcpy-server: [server] ERROR: Could not find any encoder"));
        // This attempt failed before it was ready, so the server file is pushed again. Compare the
        // silent exit below, where one push is enough.
        EXPECT_GE(s.backend->count_of("push "), 2u);
        // The failed attempt removed its forward before the next one made its own.
        EXPECT_FALSE(s.backend->removed_ports.empty());
        co_await s.stream->stop();
    });
}

// The server stays alive and speaks, but its only line is not the readiness line, so nothing but
// the time limit can end the wait.
TEST(DeviceStream, ReadinessLimitFailsTheAttemptNamingItsSeconds) {
    config::AppSettings settings;
    run_loop([&](core::Executor ex) -> core::awaitable<void> {
        const std::string serial = fresh_serial("never-ready");
        StreamTimings timings = quick_timings();
        // One whole second, because the limit is written into the expected message as "1s";
        // changing it means changing the text below.
        timings.ready_limit = std::chrono::seconds(1);
        auto s = make_session(ex, settings, serial, {}, timings);
        s.backend->on_server_start = [](FakeServer& server) { server.say("[server] INFO: starting"); };
        co_await s.stream->start();
        const bool failed = co_await wait_until([&] { return logged(serial, "Errore stream: scrcpy-server non pronto entro 1s"); });
        EXPECT_TRUE(failed);
        // The failure is logged first; the attempt's clean-up then ends the server.
        const bool ended = co_await wait_until([&] { return s.backend->servers[0]->terminated(); });
        EXPECT_TRUE(ended);
        co_await s.stream->stop();
    });
}

// exit() ends the child without an error line. It is called when the control socket is accepted,
// and the fake writes the video before that, so the attempt had already delivered frames.
TEST(DeviceStream, ServerThatExitsSilentlyIsRestarted) {
    config::AppSettings settings;
    run_loop([&](core::Executor ex) -> core::awaitable<void> {
        const std::string serial = fresh_serial("silent-exit");
        auto s = make_session(ex, settings, serial);
        s.backend->on_control_connected = [](FakeServer& server) { server.exit(); };
        co_await s.stream->start();
        const bool restarted = co_await wait_until([&] { return s.backend->server_commands.size() >= 2; });
        CO_ASSERT_TRUE(restarted);
        EXPECT_TRUE(logged(serial, "scrcpy-server terminato in silenzio: riavvio stream"));
        // Video had flowed: no failure was counted, so the file is not pushed again.
        EXPECT_EQ(s.backend->count_of("push "), 1u);
        co_await s.stream->stop();
    });
}

// The fake writes its video once and then keeps the connection open in silence, which is the
// stall. The phone still answers as online, so the session must first be patient and only then
// restart.
TEST(DeviceStream, StalledVideoOfAReachablePhoneWaitsThreePeriodsThenRestarts) {
    config::AppSettings settings;
    run_loop([&](core::Executor ex) -> core::awaitable<void> {
        const std::string serial = fresh_serial("stalled");
        StreamTimings timings = quick_timings();
        // Shortens the real wait only. The expected text below says 30s whatever this limit is.
        timings.stall_limit = std::chrono::milliseconds(300);
        auto s = make_session(ex, settings, serial, {}, timings);
        co_await s.stream->start();
        const bool restarted = co_await wait_until([&] { return s.backend->server_commands.size() >= 2; });
        CO_ASSERT_TRUE(restarted);
        // A copy of the log, so the two iterators below stay valid and comparable while the
        // session goes on logging.
        const auto messages = messages_for(serial);
        const auto stall = std::find(messages.begin(), messages.end(), "Stream video in stallo: riavvio automatico");
        const auto patience =
            std::find(messages.begin(), messages.end(), "Stream muto da 30s ma device attivo: probabile schermo statico, attendo");
        EXPECT_NE(stall, messages.end());
        // This also proves that the patience message exists: if it were missing, its iterator
        // would be end(), which is not less than a found stall. The number of waits is not
        // checked.
        EXPECT_LT(patience, stall);  // it waited before giving up
        co_await s.stream->stop();
    });
}

// A push that fails each time must use up the attempts and end the session, with the viewers told
// as in any other ending.
TEST(DeviceStream, FiveFailedAttemptsEndTheSession) {
    config::AppSettings settings;
    run_loop([&](core::Executor ex) -> core::awaitable<void> {
        const std::string serial = fresh_serial("push-fails");
        auto s = make_session(ex, settings, serial);
        // Replaces the whole script, the size answer included. A result that is not ok makes the
        // fake return at once, and the error text must reappear in the session's log message.
        s.backend->answer = [](const std::vector<std::string>& args) {
            if (args[0] == "push") return AdbExecResult{false, {}, "adb: error: failed to copy"};
            return AdbExecResult{true, {}, {}};
        };
        auto viewer = s.stream->subscribe();
        co_await s.stream->start();
        // Stays suspended through the retries: no server ever starts, so no frame can come before
        // the end marker.
        auto item = co_await viewer->pop();
        CO_ASSERT_TRUE(item.has_value());
        EXPECT_EQ(*item, nullptr);
        const bool ended = co_await wait_until([&] { return !s.stream->alive(); });
        EXPECT_TRUE(ended);
        EXPECT_EQ(s.backend->count_of("push "), 5u);  // every failed push is retried, up to the limit
        EXPECT_TRUE(logged(serial, "Errore stream: adb: error: failed to copy"));
        EXPECT_TRUE(logged(serial, "Troppi tentativi falliti, interrompo stream"));
        EXPECT_TRUE(s.backend->server_commands.empty());
    });
}

// Reachability is asked before anything is started: when the phone is offline the session ends by
// itself, without stop() and without a server command.
TEST(DeviceStream, OfflinePhoneEndsTheSessionBeforeAnAttempt) {
    config::AppSettings settings;
    run_loop([&](core::Executor ex) -> core::awaitable<void> {
        const std::string serial = fresh_serial("gone");
        auto s = make_session(ex, settings, serial);
        s.backend->online = false;
        co_await s.stream->start();
        const bool ended = co_await wait_until([&] { return !s.stream->alive(); });
        EXPECT_TRUE(ended);
        EXPECT_TRUE(logged(serial, "Dispositivo non più raggiungibile, interrompo stream"));
        EXPECT_TRUE(s.backend->server_commands.empty());
    });
}

// rfind with position 0 can match only at the start of the message, and each match adds 1. Unlike
// logged(), which wants the whole text, this also counts messages with a varying end.
std::size_t count_logged(const std::string& serial, const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& message : messages_for(serial)) n += message.rfind(prefix, 0) == 0;
    return n;
}

// The pauses the session announced, in seconds, oldest first.
std::vector<double> announced_pauses(const std::string& serial) {
    // stod reads the number after the prefix and stops at the first character that cannot belong
    // to it, so "4.5s" gives 4.5. It throws when no number follows, so the prefix must stay in
    // step with the logged text.
    std::vector<double> out;
    const std::string prefix = "Riconnessione stream tra ";
    for (const auto& message : messages_for(serial)) {
        if (message.rfind(prefix, 0) == 0) out.push_back(std::stod(message.substr(prefix.size())));
    }
    return out;
}

// Waits until the stream offers a channel other than `old`; false when it
// ever offered `old` again after offering none.
core::awaitable<bool> wait_for_new_channel(DeviceStream& stream, const std::shared_ptr<input::ControlChannel>& old,
                                           bool& stale) {
    // The caller must set `stale` to false first, since it is only ever raised here, and `old`
    // must not be null, or two looks without a channel would count as stale. The caller's pointer
    // keeps the lost channel alive, so a new one cannot have the same address and comparing
    // pointers is enough.
    bool seen_none = false;
    const bool renewed = co_await wait_until([&] {
        const auto channel = stream.control();
        if (!channel) seen_none = true;
        if (channel == old && seen_none) stale = true;
        return channel && channel != old;
    });
    co_return renewed;
}

// The real server takes its control socket once, before its first frame, and
// adb's forward accepts later connections that nobody reads. A lost channel
// therefore restarts the server; until the new one gives a new channel the
// stream offers none (input takes adb) and opens no connection to the forward.
TEST(DeviceStream, LostControlChannelRestartsTheServerAndOffersNoChannelMeanwhile) {
    config::AppSettings settings;
    const struct {
        const char* name;
        bool server_closes;  // else the channel fails on this side
    } cases[] = {
        {"server closes its end after a device message", true},
        {"a failed write closes the channel", false},
    };
    // Both ways of losing the channel go through the same checks, because the session must react
    // alike whichever side closes it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_loop([&](core::Executor ex) -> core::awaitable<void> {
            const std::string serial = fresh_serial("control-lost");
            auto s = make_session(ex, settings, serial);
            co_await s.stream->start();
            const bool controlled = co_await wait_until([&] { return s.stream->control() != nullptr; });
            CO_ASSERT_TRUE(controlled);
            // Twice: the second loss comes within the throttle window.
            for (int round = 0; round < 2; ++round) {
                // Read again in each round: in the second one the channel to lose is the one the
                // restarted server gave.
                auto old = s.stream->control();
                if (c.server_closes) {
                    // A zero byte, the length 2 in four bytes with the highest first, then the
                    // text "hi". It is sent just before the close, so the session meets data and
                    // then the end of the socket.
                    std::string clipboard = bytes({0x00, 0x00, 0x00, 0x00, 0x02, 'h', 'i'});
                    co_await s.backend->drop_control(std::move(clipboard));
                } else {
                    old->close();  // what a failed write does
                }
                const bool gone = co_await wait_until([&] { return s.stream->control() == nullptr; });
                CO_ASSERT_TRUE(gone);
                // Asking for a channel explicitly must not open one either. A connection made here
                // would reach the old forward and show up in late_connections.
                auto none = co_await s.stream->ensure_control();
                EXPECT_EQ(none, nullptr);
                bool stale = false;
                const bool renewed = co_await wait_for_new_channel(*s.stream, old, stale);
                CO_ASSERT_TRUE(renewed);
                EXPECT_FALSE(stale) << "the lost channel was offered again";
                EXPECT_TRUE(s.stream->control()->alive());
            }
            // The first server plus one restart for each of the two losses.
            EXPECT_GE(s.backend->server_commands.size(), 3u);
            EXPECT_EQ(s.backend->late_connections, 0) << "a control connection went to a server that took its own";
            EXPECT_TRUE(s.stream->alive());
            // Two losses but one line, because the repeat falls within the log's throttle. The
            // same throttle is why the next check is only an upper bound: no more activations than
            // servers.
            EXPECT_EQ(count_logged(serial, "Canale di controllo perso: riavvio stream"), 1u);
            EXPECT_LE(count_logged(serial, "Canale di controllo attivo"), s.backend->server_commands.size());
            EXPECT_EQ(count_logged(serial, "Canale di controllo caduto"), 0u);
            EXPECT_EQ(count_logged(serial, "Canale di controllo spento"), 0u);
            co_await s.stream->stop();
        });
    }
}

// A server that ends closes its control socket together with its video: an
// ordinary reconnection, not a lost control channel.
TEST(DeviceStream, ServerEndingClosesBothSocketsWithoutAControlLoss) {
    config::AppSettings settings;
    run_loop([&](core::Executor ex) -> core::awaitable<void> {
        const std::string serial = fresh_serial("server-ends");
        auto s = make_session(ex, settings, serial);
        co_await s.stream->start();
        const bool controlled = co_await wait_until([&] { return s.stream->control() != nullptr; });
        CO_ASSERT_TRUE(controlled);
        auto old = s.stream->control();
        // Closes the control socket first and the video right after, the order that looks most
        // like a lost channel at first. The child itself is not ended, so the session learns of it
        // from the sockets alone.
        s.backend->end_connections();
        bool stale = false;
        const bool renewed = co_await wait_for_new_channel(*s.stream, old, stale);
        CO_ASSERT_TRUE(renewed);
        EXPECT_FALSE(stale);
        EXPECT_EQ(count_logged(serial, "Canale di controllo perso"), 0u);
        co_await s.stream->stop();
    });
}

// Servers that keep losing their channel are restarted with the growing
// pause of failed attempts; a channel that had lived long starts over.
TEST(DeviceStream, QuickControlLossesInARowLengthenThePause) {
    config::AppSettings settings;
    // Jitter is 20 percent either way and the text is rounded to one decimal, at most 0.05 off.
    // The third pause is thus 3.55 to 5.45 around 4.5, which is 2.0 times 1.5 twice, or 1.55 to
    // 2.45 around 2.0. The ranges do not overlap, so a wrong reset fails the test.
    const struct {
        const char* name;
        std::chrono::milliseconds steady;
        double third_min, third_max;  // the third pause, jitter and one decimal included
    } cases[] = {
        {"quick losses", std::chrono::hours(1), 4.5 * 0.8 - 0.05, 4.5 * 1.2 + 0.05},
        {"each channel had lived long", std::chrono::milliseconds(0), 2.0 * 0.8 - 0.05, 2.0 * 1.2 + 0.05},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_loop([&](core::Executor ex) -> core::awaitable<void> {
            const std::string serial = fresh_serial("control-losses");
            StreamTimings timings = quick_timings();
            // The age from which a channel counts as long-lived. No channel here reaches an hour,
            // so the losses add up; with 0 each channel qualifies and the count starts over.
            timings.control_steady = c.steady;
            auto s = make_session(ex, settings, serial, {}, timings);
            co_await s.stream->start();
            for (int loss = 0; loss < 3; ++loss) {
                // drop_control() does nothing while the fake holds no control socket, so each loss
                // first waits for a channel to lose.
                const bool controlled = co_await wait_until([&] { return s.stream->control() != nullptr; });
                CO_ASSERT_TRUE(controlled);
                auto old = s.stream->control();
                co_await s.backend->drop_control();
                bool stale = false;
                // Waiting for the replacement after the last loss too makes sure the third pause
                // has been announced before the log is read.
                const bool renewed = co_await wait_for_new_channel(*s.stream, old, stale);
                CO_ASSERT_TRUE(renewed);
            }
            // Equal texts are throttled, so the longest pause stands for the third.
            const auto pauses = announced_pauses(serial);
            // max_element on an empty vector returns end(), which must not be dereferenced, so
            // this check has to stop the test.
            CO_ASSERT_TRUE(!pauses.empty());
            const double longest = *std::max_element(pauses.begin(), pauses.end());
            EXPECT_GE(longest, c.third_min);
            EXPECT_LE(longest, c.third_max);
            EXPECT_TRUE(s.stream->alive()) << "lost control channels never end the session";
            co_await s.stream->stop();
        });
    }
}

}  // namespace
}  // namespace tessaro::streaming
