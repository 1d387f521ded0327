// The simulated scrcpy server driven the way the service drives the real one:
// the command line, the readiness line, the video socket then the control
// socket on localabstract:scrcpy_{scid}, and the faults the API injects.
// The transport's streams are replaced by in-memory ones.
#include "phone/shell.hpp"
#include "scrcpy/scrcpy_server.hpp"
#include "test_phone.hpp"
#include "video/annex_b.hpp"
#include "video/video_mode.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <sstream>
#include "wire_text.hpp"

namespace tessaro::sim {
namespace {

using test::bytes;
using test::words;

using test_support::TempPhone;

// Launches the simulated scrcpy server on a temporary phone and plays the host's side. The
// ServerRun fixture starts the phone's scrcpy_launcher with a command line, waits for its name to
// appear in localabstract and hands it two MemoryStreams, video first and control second. Video
// piles up in the first stream's written buffer, where the tests count NAL units; bytes passed to
// send() on the second come back as phone state and control_log entries. Server and streams share
// one io_context, so nothing moves until run_until drives it.
class MemoryStream final : public SimStream {
public:
    explicit MemoryStream(boost::asio::io_context& io) : ready_(io) {}

    // Sleeps on a timer that never expires by itself; send() and close() cancel it to wake the
    // reader, and the loop then looks at the queue again. Chunks queued before a close are still
    // delivered, and nullopt, the end of the stream, comes once the queue is empty.
    awaitable<std::optional<std::string>> read() override {
        while (incoming_.empty() && !closed_) {
            ready_.expires_at(boost::asio::steady_timer::time_point::max());
            boost::system::error_code ec;
            // redirect_error turns the cancelled wait into an error code; without it each wake-up
            // would throw.
            co_await ready_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        }
        if (incoming_.empty()) co_return std::nullopt;
        std::string chunk = std::move(incoming_.front());
        incoming_.pop_front();
        co_return chunk;
    }
    // Takes any amount at once without suspending, so the server is not slowed by a slow reader
    // here. After a close it returns false, as for a peer that has gone.
    awaitable<bool> write(std::string_view data) override {
        if (closed_) co_return false;
        written += data;
        co_return true;
    }
    // Ends both directions, whichever side calls it; written stays readable afterwards.
    void close() override {
        closed_ = true;
        ready_.cancel();
    }
    bool closed() const override { return closed_; }

    // Queues one chunk exactly as given, so a test decides where a message is split. The reader
    // resumes when the loop next runs, not inside this call.
    void send(std::string bytes) {
        incoming_.push_back(std::move(bytes));
        ready_.cancel();
    }
    // Splits the whole buffer afresh on each call, so the counts below are totals since the stream
    // was connected.
    std::vector<NalUnit> nal_units() const { return split_nal_units(written); }
    // Types 1 and 5 are the non-IDR and IDR slices. The simulated encoder writes one slice per
    // picture, so this is also the number of pictures.
    int slices() const {
        int n = 0;
        for (const auto& u : nal_units()) n += (u.type == 1 || u.type == 5);
        return n;
    }
    int idrs() const {
        int n = 0;
        for (const auto& u : nal_units()) n += u.type == 5;
        return n;
    }

    std::string written;

private:
    boost::asio::steady_timer ready_;
    std::deque<std::string> incoming_;
    bool closed_ = false;
};

// Holds no scid, so each launch appends its own. On the 1080x2400 phone max_size=600 would scale
// to exactly 270x600, but the video comes out as 272x600; that is why touches for 270x600 count as
// stale below.
const std::string SERVICE_ARGS =
    "4.1 tunnel_forward=true audio=false control=true cleanup=false clipboard_autosync=false show_touches=true "
    "stay_awake=true power_off_on_close=false raw_stream=true max_size=600 max_fps=5 video_bit_rate=390625";

// Writes the 32-byte touch message for the mouse pointer. Coordinates and sizes are sent as two
// bytes each, so they must lie in 0 to 65535: x = 300 becomes 0x01, 0x2C. An up (action 1) carries
// zero pressure and no buttons held.
std::string touch_bytes(int action, int x, int y, int w, int h) {
    return bytes({0x02, action, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, x >> 8, x & 0xff, 0, 0, y >> 8,
                  y & 0xff, w >> 8, w & 0xff, h >> 8, h & 0xff, action == 1 ? 0 : 0xFF, action == 1 ? 0 : 0xFF, 0, 0,
                  0, 1, 0, 0, 0, action == 1 ? 0 : 1});
}

// One server run on a phone, with the shell's output captured.
class ServerRun : public ::testing::Test {
protected:
    // Spawns the server without running it; the loop does that later. The callbacks write to this
    // fixture's members, so the fixture must outlive the server. Neither finished nor the captured
    // output is reset here: a test that launches more than once does so itself.
    void launch(const std::string& args, boost::asio::cancellation_signal* cancel = nullptr) {
        install_scrcpy(*phone);
        ASSERT_TRUE(phone->scrcpy_launcher);
        io_.out = [this](std::string_view s) -> awaitable<void> {
            out += s;
            co_return;
        };
        io_.err = [this](std::string_view s) -> awaitable<void> {
            err += s;
            co_return;
        };
        // -2 marks a run that ended in an exception, apart from the server's own status and from
        // the initial -1.
        auto done = [this](std::exception_ptr e, int status) {
            exit_status = e ? -2 : status;
            finished = true;
        };
        if (cancel) {
            // co_spawn takes its cancellation slot from the completion handler, so binding the
            // slot to done is what lets cancel->emit() reach the coroutine.
            boost::asio::co_spawn(ctx, phone->scrcpy_launcher(*phone, words(args), io_),
                                  boost::asio::bind_cancellation_slot(cancel->slot(), done));
        } else {
            boost::asio::co_spawn(ctx, phone->scrcpy_launcher(*phone, words(args), io_), done);
        }
    }

    // Runs the loop until the condition holds, for at most a generous minute.
    template <class Pred>
    bool run_until(Pred pred) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!pred() && std::chrono::steady_clock::now() < limit) {
            if (ctx.stopped()) ctx.restart();  // it stops whenever it runs out of work
            // The condition is tested between slices of up to 5 ms, so the server may already have
            // gone further when this returns. Tests therefore wait for at least a number of
            // pictures, not an exact one.
            ctx.run_for(std::chrono::milliseconds(5));
        }
        return pred();
    }

    // Connects like adb forward does: the first stream is video, the second control.
    std::shared_ptr<MemoryStream> connect(const std::string& socket) {
        auto it = phone->localabstract.find(socket);
        // No listener under that name, as before the server is set up or after both sockets are
        // taken.
        if (it == phone->localabstract.end()) return nullptr;
        auto stream = std::make_shared<MemoryStream>(ctx);
        it->second(stream);
        return stream;
    }

    // Brings a server up to the point where both sockets are connected. The args must carry
    // scid=1a2b3c4d, the name waited for here. Before a second call in one test, finished and out
    // must be reset, or the old ready line and the old end would satisfy the waits at once.
    void start_streaming(const std::string& args = SERVICE_ARGS + " scid=1a2b3c4d") {
        launch(args);
        // Testing finished as well ends the wait early when the server gives up, instead of
        // sitting out the full minute.
        ASSERT_TRUE(run_until([&] { return out.find("INFO: Device:") != std::string::npos || finished; })) << err;
        ASSERT_FALSE(finished) << err;
        // Like the real server, it says it is ready before its socket listens.
        listening_at_ready_line = phone->localabstract.contains("scrcpy_1a2b3c4d");
        ASSERT_TRUE(run_until([&] { return phone->localabstract.contains("scrcpy_1a2b3c4d") || finished; }));
        video = connect("scrcpy_1a2b3c4d");
        control = connect("scrcpy_1a2b3c4d");
        ASSERT_TRUE(video && control);
    }

    // A failed assertion can leave a test with its server still running. The server is then killed
    // and the loop driven until its completion handler has run, because both use members that are
    // about to be destroyed.
    ~ServerRun() override {
        if (!finished) {
            for (auto& [scid, handle] : phone->scrcpy_servers) handle.kill();
            run_until([&] { return finished; });
        }
    }

    // Declared first and so destroyed last: the streams' timers and the server's coroutines belong
    // to this context.
    boost::asio::io_context ctx;
    TempPhone phone;
    ShellIo io_;
    std::string out, err;
    bool finished = false;
    bool listening_at_ready_line = false;
    int exit_status = -1;
    std::shared_ptr<MemoryStream> video, control;
};

TEST_F(ServerRun, StreamsVideoAndAppliesControlLikeTheRealServer) {
    start_streaming();
    EXPECT_FALSE(listening_at_ready_line);
    // Both sockets taken: the server stops listening, nobody else can connect.
    EXPECT_TRUE(run_until([&] { return !phone->localabstract.contains("scrcpy_1a2b3c4d"); }));
    ASSERT_TRUE(run_until([&] { return video->slices() >= 3; }));
    const auto units = video->nal_units();
    ASSERT_GE(units.size(), 3u);
    EXPECT_EQ(units[0].type, 7);  // raw stream: the first bytes are the SPS, no header
    EXPECT_EQ(units[1].type, 8);
    EXPECT_EQ(units[2].type, 5);
    EXPECT_EQ(video->written.substr(0, 4), std::string("\0\0\0\1", 4));

    // A tap split across chunks, then a touch for a stale frame size.
    const std::string tap = touch_bytes(0, 136, 300, 272, 600) + touch_bytes(1, 136, 300, 272, 600);
    // The cut at byte 20 falls inside the 32-byte down message; the second chunk holds its last 12
    // bytes and the whole up message.
    control->send(tap.substr(0, 20));
    control->send(tap.substr(20));
    control->send(touch_bytes(0, 100, 200, 270, 600));
    // Ignored messages are logged too, so the stale touch makes a third entry.
    ASSERT_TRUE(run_until([&] { return phone->control_log.size() >= 3; }));
    EXPECT_EQ(phone->control_log[0].text.rfind("touch down", 0), 0u) << phone->control_log[0].text;
    EXPECT_EQ(phone->control_log[1].text.rfind("touch up", 0), 0u);
    EXPECT_NE(phone->control_log[2].text.find("ignored"), std::string::npos);
    EXPECT_LE(phone->control_log[0].monotonic_ns, phone->control_log[1].monotonic_ns);
    // Each entry carries exactly its own message's bytes, however the chunks fell.
    EXPECT_EQ(phone->control_log[0].raw_hex,
              "0200ffffffffffffffff000000880000012c01100258ffff0000000100000001");
    EXPECT_EQ(phone->control_log[1].raw_hex.size(), 64u);
    // Down and up together leave one marker, and the stale touch adds none. It lies at 136 * 1080
    // / 272 = 540 and 300 * 2400 / 600 = 1200.
    ASSERT_EQ(phone->touch_markers.size(), 1u);
    EXPECT_EQ(phone->touch_markers[0].x, 540);
    EXPECT_EQ(phone->touch_markers[0].y, 1200);

    // The host closes the video socket: the server ends normally and closes control.
    video->close();
    ASSERT_TRUE(run_until([&] { return finished; }));
    EXPECT_EQ(exit_status, 0);
    EXPECT_TRUE(control->closed());
    EXPECT_TRUE(phone->scrcpy_servers.empty());
}

// The real server's controller ends the whole server when its socket ends;
// only the injected fault takes the control socket and leaves the video.
TEST_F(ServerRun, ControlSocketEndEndsTheServerUnlessDroppedByTheFault) {
    for (const bool fault : {false, true}) {
        SCOPED_TRACE(fault ? "drop_control fault" : "the host closes the control socket");
        // The second round reuses the fixture, so the end and the ready line of the first must be
        // cleared before start_streaming waits for them.
        finished = false;
        out.clear();
        start_streaming();
        ASSERT_TRUE(run_until([&] { return video->slices() >= 1; }));
        if (fault) {
            ASSERT_TRUE(phone->scrcpy_servers.at("1a2b3c4d").drop_control());
            EXPECT_TRUE(control->closed());
            const int before = video->slices();
            // Two further pictures show that the video loop keeps running, not just that one
            // picture was already under way.
            EXPECT_TRUE(run_until([&] { return video->slices() >= before + 2; }));
            EXPECT_FALSE(finished);
            // Nobody listens any more: a new control connection has nowhere to go.
            EXPECT_EQ(connect("scrcpy_1a2b3c4d"), nullptr);
            EXPECT_FALSE(phone->scrcpy_servers.at("1a2b3c4d").drop_control());  // nothing left to drop
            // A server that has lost just its control socket does not end by itself, so the round
            // has to stop it.
            phone->scrcpy_servers.at("1a2b3c4d").kill();
            ASSERT_TRUE(run_until([&] { return finished; }));
        } else {
            control->close();
            ASSERT_TRUE(run_until([&] { return finished; }));
            EXPECT_EQ(exit_status, 0);
            EXPECT_TRUE(video->closed());
        }
    }
}

// A protocol error ends the controller, hence the server, with an error line.
TEST_F(ServerRun, InvalidControlMessageEndsTheServer) {
    start_streaming();
    ASSERT_TRUE(run_until([&] { return video->slices() >= 1; }));
    // No message has type 0x7f, so the decoder reports the stream as invalid instead of waiting
    // for more.
    control->send(bytes({0x7f, 0, 0, 0}));
    ASSERT_TRUE(run_until([&] { return finished; }));
    EXPECT_TRUE(video->closed());
    EXPECT_NE(err.find("ERROR: Control protocol error"), std::string::npos) << err;
}

// IDRs come at the start and then once per keyframe interval (10 s unless the
// phone says otherwise), never more often.
TEST_F(ServerRun, KeyframesComeOncePerKeyframeInterval) {
    // With a 10 s interval just the first IDR fits. With 0.5 s and pictures 0.2 s apart, IDRs that
    // each wait for the next picture fall at 0, 0.6, 1.2 and 1.8 s, hence at least four; the upper
    // bound is all 12 pictures.
    struct Case {
        double interval_s;
        int min_idrs, max_idrs;
    };
    // 12 pictures at 5 fps take at least 2.2 s.
    for (const Case c : {Case{10.0, 1, 1}, Case{0.5, 4, 12}}) {
        SCOPED_TRACE(c.interval_s);
        finished = false;
        out.clear();
        phone->profile.encoder.keyframe_interval_s = c.interval_s;
        start_streaming();
        ASSERT_TRUE(run_until([&] { return video->slices() >= 12; }));
        const int idrs = video->idrs();
        EXPECT_GE(idrs, c.min_idrs);
        EXPECT_LE(idrs, c.max_idrs);
        video->close();
        ASSERT_TRUE(run_until([&] { return finished; }));
    }
}

// The types are 9 access unit delimiter, 7 SPS, 8 PPS, 6 SEI, 5 IDR slice and 1 other slice. A
// delimiter opens keyframes and deltas alike, while the SEI appears before the IDR alone.
TEST_F(ServerRun, EncoderTraitsAddAudAndSeiUnits) {
    struct Case {
        bool aud, sei;
        std::vector<int> keyframe, delta;
    };
    const std::vector<Case> cases = {
        {false, false, {7, 8, 5}, {1}},
        {true, false, {9, 7, 8, 5}, {9, 1}},
        {false, true, {7, 8, 6, 5}, {1}},
        {true, true, {9, 7, 8, 6, 5}, {9, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "aud=" << c.aud << " sei=" << c.sei);
        finished = false;
        out.clear();
        phone->profile.encoder.access_unit_delimiters = c.aud;
        phone->profile.encoder.sei_before_idr = c.sei;
        start_streaming();
        ASSERT_TRUE(run_until([&] { return video->slices() >= 2; }));
        std::vector<int> types;
        for (const auto& u : video->nal_units()) types.push_back(u.type);
        std::vector<int> want = c.keyframe;
        want.insert(want.end(), c.delta.begin(), c.delta.end());
        // Without this check, resize would pad a short list with zeros and hide that units are
        // missing.
        ASSERT_GE(types.size(), want.size());
        types.resize(want.size());
        EXPECT_EQ(types, want);
        video->close();
        ASSERT_TRUE(run_until([&] { return finished; }));
    }
}

// A dark screen composes nothing: one black picture, then silence until it wakes.
TEST_F(ServerRun, NoPicturesWhileTheScreenIsOff) {
    start_streaming();
    ASSERT_TRUE(run_until([&] { return video->slices() >= 1; }));
    phone->apply_key(223);  // SLEEP
    ASSERT_FALSE(phone->awake());
    // 600 ms is three picture periods at 5 fps, time for a picture under way and the black one to
    // arrive before the count is taken.
    const auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
    run_until([&] { return std::chrono::steady_clock::now() > settle; });
    const int dark = video->slices();
    const auto quiet = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    // Waiting on the clock keeps the loop running for a fixed time. A lit screen would send about
    // five pictures in that second, so an unchanged count means silence.
    run_until([&] { return std::chrono::steady_clock::now() > quiet; });
    EXPECT_EQ(video->slices(), dark);
    phone->apply_key(224);  // WAKEUP
    // Two pictures, so that a single one sent on waking is not enough.
    EXPECT_TRUE(run_until([&] { return video->slices() >= dark + 2; }));
}

// power_on (on unless the command line says otherwise) wakes a dark phone
// once the sockets are connected.
TEST_F(ServerRun, PowerOnWakesTheScreenAtStart) {
    for (const bool power_on : {true, false}) {
        SCOPED_TRACE(power_on ? "default" : "power_on=false");
        finished = false;
        out.clear();
        phone->apply_key(223);
        ASSERT_FALSE(phone->awake());
        start_streaming(SERVICE_ARGS + (power_on ? "" : " power_on=false") + " scid=1a2b3c4d");
        if (power_on) {
            EXPECT_TRUE(run_until([&] { return phone->awake(); }));
        } else {
            const auto wait = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
            // That something does not happen cannot be waited for, so the loop runs for half a
            // second with both sockets connected and the screen is checked afterwards.
            run_until([&] { return std::chrono::steady_clock::now() > wait; });
            EXPECT_FALSE(phone->awake());
        }
        video->close();
        ASSERT_TRUE(run_until([&] { return finished; }));
    }
}

TEST_F(ServerRun, ARotationRestartsTheVideoAtTheNewSize) {
    start_streaming();
    ASSERT_TRUE(run_until([&] { return video->slices() >= 1; }));
    // The count is taken before the rotation, so that the IDR that opens the restarted video can
    // be told from the earlier ones.
    const int idrs = video->idrs();
    phone->screen.rotation = 1;
    // The touches must wait for this IDR: until the video has restarted, 272x600 is still the
    // current frame size and the answers would be reversed.
    ASSERT_TRUE(run_until([&] { return video->idrs() > idrs; }));
    // Positions for the new 600x272 frame are taken, those for the old one are not.
    control->send(touch_bytes(0, 300, 136, 600, 272));
    control->send(touch_bytes(0, 136, 300, 272, 600));
    ASSERT_TRUE(run_until([&] { return phone->control_log.size() >= 2; }));
    EXPECT_EQ(phone->control_log[0].text.find("ignored"), std::string::npos) << phone->control_log[0].text;
    EXPECT_NE(phone->control_log[1].text.find("ignored"), std::string::npos);
}

TEST_F(ServerRun, KilledServerLeavesNothingBehind) {
    start_streaming();
    ASSERT_TRUE(run_until([&] { return video->slices() >= 1; }));
    ASSERT_TRUE(phone->scrcpy_servers.contains("1a2b3c4d"));
    phone->scrcpy_servers.at("1a2b3c4d").kill();
    ASSERT_TRUE(run_until([&] { return finished; }));
    // 137 is 128 + 9, the status a shell reports for a process ended by SIGKILL.
    EXPECT_EQ(exit_status, 137);
    EXPECT_TRUE(video->closed());
    EXPECT_TRUE(control->closed());
    EXPECT_TRUE(phone->scrcpy_servers.empty());
}

TEST_F(ServerRun, KillWhileWaitingForTheSockets) {
    for (const bool listening : {false, true}) {
        SCOPED_TRACE(listening ? "listening" : "still setting up after the ready line");
        finished = false;
        launch(SERVICE_ARGS + " scid=00000042");
        // The server's handle is registered before its socket listens, which is what makes it
        // possible to kill it in the setup phase as well as while it waits for connections.
        ASSERT_TRUE(run_until([&] { return phone->scrcpy_servers.contains("00000042"); }));
        if (listening) ASSERT_TRUE(run_until([&] { return phone->localabstract.contains("scrcpy_00000042"); }));
        phone->scrcpy_servers.at("00000042").kill();
        ASSERT_TRUE(run_until([&] { return finished; }));
        EXPECT_EQ(exit_status, 137);
        // A name left behind would let a later connection reach a server that no longer exists.
        EXPECT_FALSE(phone->localabstract.contains("scrcpy_00000042"));
        EXPECT_TRUE(phone->scrcpy_servers.empty());
    }
}

// The transport cancels the shell command when the host ends `adb shell`
// (the phone's app_process dies with its shell): nothing may linger.
TEST_F(ServerRun, CancelledShellCommandEndsTheServer) {
    struct Case {
        const char* name;
        bool connected;
    };
    for (const Case c : {Case{"before the sockets connect", false}, Case{"while streaming", true}}) {
        SCOPED_TRACE(c.name);
        finished = false;
        out.clear();
        // One signal per round, alive until the server has finished, since the completion handler
        // holds its slot.
        boost::asio::cancellation_signal cancel;
        // Calls launch directly, because start_streaming would connect the sockets and the first
        // case must be cancelled before that.
        launch(SERVICE_ARGS + " scid=1a2b3c4d", &cancel);
        ASSERT_TRUE(run_until([&] { return out.find("INFO: Device:") != std::string::npos || finished; }))
            << "finished=" << finished << " status=" << exit_status << " err=" << err;
        if (c.connected) {
            ASSERT_TRUE(run_until([&] { return phone->localabstract.contains("scrcpy_1a2b3c4d"); }));
            video = connect("scrcpy_1a2b3c4d");
            control = connect("scrcpy_1a2b3c4d");
            ASSERT_TRUE(run_until([&] { return video->slices() >= 1; }));
        }
        cancel.emit(boost::asio::cancellation_type::terminal);
        ASSERT_TRUE(run_until([&] { return finished; }));
        EXPECT_FALSE(phone->localabstract.contains("scrcpy_1a2b3c4d"));
        EXPECT_TRUE(phone->scrcpy_servers.empty());
        // In the first round no stream was ever connected, so video and control are still null.
        if (c.connected) {
            EXPECT_TRUE(video->closed());
            EXPECT_TRUE(control->closed());
        }
    }
}

TEST_F(ServerRun, HardwareEncoderFailureEndsTheServer) {
    for (const bool while_streaming : {false, true}) {
        SCOPED_TRACE(while_streaming ? "fault injected while streaming" : "fault set before the start");
        finished = false;
        out.clear();
        err.clear();
        // Even with the fault set beforehand, the server prints its ready line and accepts both
        // sockets, as start_streaming requires; the error comes when encoding begins.
        phone->faults.hardware_encoder_fails = !while_streaming;
        start_streaming();
        if (while_streaming) {
            ASSERT_TRUE(run_until([&] { return video->slices() >= 1; }));
            phone->faults.hardware_encoder_fails = true;
        }
        ASSERT_TRUE(run_until([&] { return finished; }));
        EXPECT_EQ(exit_status, 1);
        EXPECT_NE(err.find("ERROR: Capture/encoding error"), std::string::npos) << err;
        EXPECT_TRUE(video->closed());
        EXPECT_TRUE(control->closed());
        // A fault set before the start must leave the video socket without a single byte; one
        // injected later comes after at least one picture.
        EXPECT_EQ(video->written.empty(), !while_streaming);
    }
}

TEST_F(ServerRun, SoftwareEncoderStreamsDespiteTheHardwareFault) {
    // The fault concerns hardware encoders. OMX.google.h264.encoder, named on the command line
    // below, is Android's software encoder, so its pictures must keep coming.
    phone->faults.hardware_encoder_fails = true;
    start_streaming(SERVICE_ARGS + " video_encoder=OMX.google.h264.encoder scid=1a2b3c4d");
    EXPECT_TRUE(run_until([&] { return video->slices() >= 2; }));
    EXPECT_EQ(err.find("Capture/encoding error"), std::string::npos);
}

TEST_F(ServerRun, FramedStreamWhenRawStreamIsOff) {
    std::string args = SERVICE_ARGS + " scid=1a2b3c4d";
    // 15 is the length of "raw_stream=true".
    args.replace(args.find("raw_stream=true"), 15, "raw_stream=false");
    start_streaming(args);
    // The stream opens with 1 dummy byte, 64 bytes of device name and 12 of codec header, 77 in
    // all; each packet then has a 12-byte header. Waiting for more than 101 bytes makes sure the
    // offsets checked below exist.
    ASSERT_TRUE(run_until([&] { return video->written.size() > 77 + 12 + 12; }));
    const std::string& w = video->written;
    EXPECT_EQ(w[0], '\0');                                      // dummy byte
    EXPECT_EQ(w.substr(1, 8), "SM_G973F");                       // device name
    // 65 is 1 + 64. After "h264" come two 32-bit big-endian numbers: 0x0110 = 272 and 0x0258 =
    // 600.
    EXPECT_EQ(w.substr(65, 12), std::string("h264\0\0\x01\x10\0\0\x02\x58", 12));  // codec, 272x600
    EXPECT_EQ(static_cast<unsigned char>(w[77]), 0x80);         // the first packet is the config packet
    // 89 is 77 + 12, the first byte after the packet header: a start code and then 0x67, the SPS.
    EXPECT_EQ(w.substr(89, 5), std::string("\0\0\0\x01\x67", 5));
}

// Undoes a scope's clean-up however it is left (failed assertions included).
template <class F>
struct ScopeExit {
    F f;
    ~ScopeExit() { f(); }
};
// Lets ScopeExit{lambda} work out F, as the struct declares no constructor to deduce it from.
template <class F>
ScopeExit(F) -> ScopeExit<F>;

TEST_F(ServerRun, ReplayModeSendsTheSameLoopToEveryPhone) {
    set_video_replay_mode(true);
    // The mode is not tied to a phone, so leaving it on would carry over into later tests in the
    // same process.
    ScopeExit live_again{[] { set_video_replay_mode(false); }};
    start_streaming();
    ASSERT_TRUE(run_until([&] { return video->slices() >= 3; }));
    // Copied now, as the reference for the second phone; its length depends on when the loop was
    // stopped.
    const std::string first_phone = video->written;
    video->close();
    ASSERT_TRUE(run_until([&] { return finished; }));

    // Another phone, another serial: the very same bytes (live video would differ).
    TempPhone other("emulator-5570");
    install_scrcpy(*other);
    bool other_done = false;
    // Declared after other and other_done, so it runs before they are destroyed. The server's
    // completion handler writes to other_done and needs it alive.
    ScopeExit stop_other{[&] {
        for (auto& [scid, handle] : other->scrcpy_servers) handle.kill();
        run_until([&] { return other_done; });
    }};
    // launch() is tied to the fixture's phone, so the second server is spawned by hand. It shares
    // io_, and its output therefore lands in the same out and err.
    boost::asio::co_spawn(ctx, other->scrcpy_launcher(*other, words(SERVICE_ARGS + " scid=00000002"), io_),
                          [&](std::exception_ptr, int) { other_done = true; });
    ASSERT_TRUE(run_until([&] { return other->localabstract.contains("scrcpy_00000002"); }));
    auto v2 = std::make_shared<MemoryStream>(ctx), c2 = std::make_shared<MemoryStream>(ctx);
    // The first stream handed over is the video, the second the control, as in start_streaming.
    other->localabstract.at("scrcpy_00000002")(v2);
    other->localabstract.at("scrcpy_00000002")(c2);
    ASSERT_TRUE(run_until([&] { return v2->written.size() >= first_phone.size(); }));
    // The second run may already have sent more, so just the part as long as the first recording
    // is compared.
    EXPECT_EQ(v2->written.substr(0, first_phone.size()), first_phone);
    v2->close();
    EXPECT_TRUE(run_until([&] { return other_done; }));
}

TEST_F(ServerRun, RefusedCommandLinesNeverListen) {
    launch(SERVICE_ARGS + " scid=1a2b3c4d bogus_option=1");
    // No socket is ever connected: the server must end by itself because of the one unknown
    // option, although the others are those the streaming tests use.
    ASSERT_TRUE(run_until([&] { return finished; }));
    EXPECT_EQ(exit_status, 1);
    EXPECT_NE(err.find("ERROR:"), std::string::npos);
    EXPECT_NE(err.find("Exception"), std::string::npos);
    EXPECT_NE(err.find("bogus_option"), std::string::npos);
    // The ready line must be missing, as a host that sees it goes on to connect.
    EXPECT_EQ(out.find("INFO: Device:"), std::string::npos);
    EXPECT_FALSE(phone->localabstract.contains("scrcpy_1a2b3c4d"));
}

}  // namespace
}  // namespace tessaro::sim
