// adb forward to the simulated scrcpy server: the first connection carries
// H.264 that ffprobe decodes at the requested size, the second takes control
// messages the phone logs, later connections are closed at once, the end of
// the control socket ends the server, the drop_control fault does not, and
// killing the server from the API ends both.
#include "sim_farm.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace tessaro::testing {
namespace {

int connect_local(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

// Reads what arrives for about `span`; stops early at the end of the stream.
std::string read_for(int fd, std::chrono::milliseconds span, bool& ended) {
    std::string out;
    char buf[65536];
    auto until = std::chrono::steady_clock::now() + span;
    ended = false;
    while (std::chrono::steady_clock::now() < until) {
        auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            ended = n == 0;
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::string be_touch(int action, int x, int y, int w, int h) {
    std::string m;
    auto put = [&](std::uint64_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; --i) m.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    put(2, 1);                      // type: touch event
    put(action, 1);                 // action
    put(~std::uint64_t{0}, 8);      // pointer id: mouse
    put(x, 4);                      // x
    put(y, 4);                      // y
    put(w, 2);                      // frame width
    put(h, 2);                      // frame height
    put(action == 1 ? 0 : 0xffff, 2);  // pressure
    put(1, 4);                      // action button: primary
    put(action == 1 ? 0 : 1, 4);    // buttons
    return m;
}

// One phone running a scrcpy server behind an adb forward, started the way the
// service starts it: the ready line, half a second, then the video socket and
// the control socket.
class ScrcpyForward : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(farm.error(), "");
        serial = farm.serial(0);
        ASSERT_TRUE(farm.wait_for_state(serial, "device", std::chrono::seconds(40)));
        auto jar = farm.home() / "scrcpy-server";
        std::ofstream(jar) << "TESSARO-SIM-SCRCPY-SERVER\n";  // the stand-in the service's build makes
        ASSERT_EQ(farm.adb({"-s", serial, "push", jar.string(), "/data/local/tmp/scrcpy-server.jar"}).status, 0);
        server = farm.adb_child(
            {"-s", serial, "shell",
             "CLASSPATH=/data/local/tmp/scrcpy-server.jar app_process / com.genymobile.scrcpy.Server 4.1 "
             "tunnel_forward=true audio=false control=true cleanup=false clipboard_autosync=false "
             "show_touches=true stay_awake=true power_off_on_close=false raw_stream=true max_size=720 max_fps=10 "
             "video_bit_rate=1000000 scid=" + SCID},
            farm.home() / "server.log");
        ASSERT_TRUE(wait_until([&] { return server->output().find("INFO: Device:") != std::string::npos; },
                               std::chrono::seconds(30)))
            << server->output();
        port = free_low_ports();
        auto forward =
            farm.adb({"-s", serial, "forward", "tcp:" + std::to_string(port), "localabstract:scrcpy_" + SCID});
        ASSERT_EQ(forward.status, 0) << forward.output;
        // The real server opens its socket a moment after the ready line.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        video = connect_local(port);
        ASSERT_GE(video, 0);
        control = connect_local(port);
        ASSERT_GE(control, 0);
    }
    void TearDown() override {
        if (video >= 0) ::close(video);
        if (control >= 0) ::close(control);
        if (server && !server->wait(std::chrono::milliseconds(0))) farm.api_post("/api/phones/" + serial + "/kill_scrcpy");
    }

    // A connection to the forward that the phone side refuses: adb accepts
    // it and closes it at once, before any byte.
    void expect_closed_at_once(const char* what) {
        int fd = connect_local(port);
        ASSERT_GE(fd, 0) << what;
        bool ended = false;
        const auto got = read_for(fd, std::chrono::seconds(5), ended);
        EXPECT_TRUE(ended) << what << ": the connection stayed open";
        EXPECT_EQ(got.size(), 0u) << what;
        ::close(fd);
    }

    const std::string SCID = "0000002a";
    SimFarm farm{{.phones = 1}};
    std::string serial;
    std::unique_ptr<Child> server;
    int port = 0;
    int video = -1, control = -1;
};

TEST_F(ScrcpyForward, VideoDecodesAndControlReachesThePhone) {
    bool ended = false;
    auto stream = read_for(video, std::chrono::seconds(3), ended);
    ASSERT_FALSE(ended) << "the video socket closed early";
    auto h264 = farm.home() / "video.h264";
    std::ofstream(h264, std::ios::binary) << stream;
    auto probe = run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                      "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0", h264.string()});
    ASSERT_EQ(probe.status, 0) << probe.output;
    std::string codec;
    int width = 0, height = 0, frames = 0;
    std::istringstream fields(probe.output);
    std::getline(fields, codec, ',');
    char comma;
    fields >> width >> comma >> height >> comma >> frames;
    EXPECT_EQ(codec, "h264") << probe.output;
    // 1080x2400 scaled so that its long side is max_size.
    EXPECT_EQ(height, 720) << probe.output;
    EXPECT_NEAR(width, 1080 * 720 / 2400, 8) << probe.output;
    EXPECT_GE(frames, 2) << probe.output;

    // A tap at the frame's centre, in the frame size the server sends.
    auto tap = be_touch(0, width / 2, height / 2, width, height) + be_touch(1, width / 2, height / 2, width, height);
    ASSERT_EQ(::send(control, tap.data(), tap.size(), 0), static_cast<ssize_t>(tap.size()));
    nlohmann::json logs;
    EXPECT_TRUE(wait_until(
        [&] {
            logs = farm.api_get("/api/phones/" + serial + "/logs");
            return logs.is_object() && logs["control_log"].size() >= 2;
        },
        std::chrono::seconds(20)))
        << logs;
    if (logs.is_object() && !logs["control_log"].empty()) {
        EXPECT_EQ(logs["control_log"][0].value("raw_hex", "").substr(0, 4), "0200") << logs["control_log"][0];
    }

    // Killing the server from the API ends the video socket and the shell that ran it.
    farm.api_post("/api/phones/" + serial + "/kill_scrcpy");
    read_for(video, std::chrono::seconds(20), ended);
    EXPECT_TRUE(ended) << "the video socket stayed open after kill_scrcpy";
    EXPECT_TRUE(server->wait(std::chrono::seconds(20)).has_value()) << server->output();
}


// The server accepts its two sockets once: any later connection, also after
// the fault takes the control socket, is closed at once while the video goes on.
TEST_F(ScrcpyForward, AcceptsItsSocketsOnceAndDropControlLeavesTheVideo) {
    bool ended = false;
    ASSERT_FALSE(read_for(video, std::chrono::seconds(1), ended).empty());
    expect_closed_at_once("a third connection");

    auto dropped = farm.api_post("/api/phones/" + serial + "/drop_control");
    EXPECT_EQ(dropped.value("ok", false), true) << dropped;
    read_for(control, std::chrono::seconds(10), ended);
    EXPECT_TRUE(ended) << "the control socket stayed open after drop_control";
    const auto more_video = read_for(video, std::chrono::seconds(2), ended);
    EXPECT_FALSE(ended) << "the video ended with the control socket";
    EXPECT_GT(more_video.size(), 0u);
    expect_closed_at_once("a new control connection");
    EXPECT_FALSE(server->wait(std::chrono::milliseconds(0)).has_value()) << server->output();
}

// The real server ends when its control socket ends, the video with it.
TEST_F(ScrcpyForward, ClosingTheControlSocketEndsTheServer) {
    bool ended = false;
    ASSERT_FALSE(read_for(video, std::chrono::seconds(1), ended).empty());
    ::close(control);
    control = -1;
    read_for(video, std::chrono::seconds(20), ended);
    EXPECT_TRUE(ended) << "the video went on after the control socket closed";
    const auto status = server->wait(std::chrono::seconds(20));
    ASSERT_TRUE(status.has_value()) << server->output();
    EXPECT_EQ(*status, 0) << server->output();
}

}  // namespace
}  // namespace tessaro::testing
