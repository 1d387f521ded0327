// How a stream session reads the scrcpy server's output lines: readiness,
// failure, and the hardware encoder giving up.
#pragma once

#include <string_view>

namespace tessaro::streaming {

struct ServerLine {
    bool ready = false;             // "INFO: Device:": the server accepts connections
    bool error = false;             // the server failed (wakes a waiting attempt)
    bool encoder_failure = false;   // an error line naming "Capture/encoding error"
};

// One trimmed line of the server's output.
ServerLine classify_server_line(std::string_view line);

// Whether the output reader logs a line of the server's standard error as
// a warning (the others are not logged).
bool is_logged_server_error(std::string_view line);

}  // namespace tessaro::streaming
