// The simulated scrcpy server's command line: the version argument and the
// key=value options the service passes, checked the way the real server does.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tessaro::sim {

inline constexpr const char* SCRCPY_SERVER_VERSION = "4.1";
// The software encoder every phone has; the hardware fault spares it.
inline constexpr const char* SOFTWARE_H264_ENCODER = "OMX.google.h264.encoder";

struct ServerOptions {
    std::string scid;                // 8 lower-case hex digits; empty = the plain "scrcpy" socket
    bool tunnel_forward = false;
    bool audio = true;
    bool control = true;
    bool cleanup = true;
    bool clipboard_autosync = true;
    bool show_touches = false;
    bool stay_awake = false;
    bool power_off_on_close = false;
    bool power_on = true;            // the controller switches the screen on as it starts
    bool raw_stream = false;
    int max_size = 0;                // 0 = the display size
    int max_fps = 0;                 // 0 = as fast as the screen changes
    int video_bit_rate = 8'000'000;
    std::string video_encoder;       // empty = the phone's default (hardware) encoder

    std::string socket_name() const { return scid.empty() ? "scrcpy" : "scrcpy_" + scid; }
    bool software_encoder() const { return video_encoder == SOFTWARE_H264_ENCODER; }
};

struct ServerOptionsResult {
    std::optional<ServerOptions> options;
    std::string error;               // the exception message the real server would print
};

// args: the version, then key=value words.
ServerOptionsResult parse_server_options(const std::vector<std::string>& args);

// The encoders a simulated phone offers for H.264.
const std::vector<std::string>& simulated_h264_encoders();

}  // namespace tessaro::sim
