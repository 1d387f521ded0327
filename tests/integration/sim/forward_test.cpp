// adb forward to the simulated scrcpy server: the first connection carries
// H.264 that ffprobe decodes at the requested size, the second takes control
// messages the phone logs, and killing the server from the API ends both.
#include "sim_farm.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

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

TEST(SimForward, ScrcpyServerVideoDecodesAndControlReachesThePhone) {
    SimFarm farm({.phones = 1});
    ASSERT_EQ(farm.error(), "");
    auto serial = farm.serial(0);
    ASSERT_TRUE(farm.wait_for_state(serial, "device", std::chrono::seconds(40)));

    auto jar = farm.home() / "scrcpy-server";
    std::ofstream(jar) << "not really a jar";
    ASSERT_EQ(farm.adb({"-s", serial, "push", jar.string(), "/data/local/tmp/scrcpy-server.jar"}).status, 0);
    const std::string scid = "0000002a";
    auto server_log = farm.home() / "server.log";
    auto server = farm.adb_child(
        {"-s", serial, "shell",
         "CLASSPATH=/data/local/tmp/scrcpy-server.jar app_process / com.genymobile.scrcpy.Server 4.1 "
         "tunnel_forward=true audio=false control=true cleanup=false clipboard_autosync=false show_touches=true "
         "stay_awake=true power_off_on_close=false raw_stream=true max_size=720 max_fps=10 video_bit_rate=1000000 "
         "scid=" + scid},
        server_log);
    ASSERT_TRUE(wait_until([&] { return server->output().find("INFO: Device:") != std::string::npos; },
                           std::chrono::seconds(30)))
        << server->output();

    int port = free_low_ports();
    auto forward = farm.adb({"-s", serial, "forward", "tcp:" + std::to_string(port), "localabstract:scrcpy_" + scid});
    ASSERT_EQ(forward.status, 0) << forward.output;
    int video = connect_local(port);
    ASSERT_GE(video, 0);
    int control = connect_local(port);
    ASSERT_GE(control, 0);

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
    ::close(video);
    ::close(control);
}

}  // namespace
}  // namespace tessaro::testing
