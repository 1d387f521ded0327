// Matching is by substring: the server prefixes its lines with tags such as
// "[server]" that vary between versions.
#include "streaming/scrcpy_output.hpp"

namespace tessaro::streaming {

namespace {
bool has(std::string_view line, std::string_view part) { return line.find(part) != std::string_view::npos; }
}  // namespace

ServerLine classify_server_line(std::string_view line) {
    ServerLine kind;
    kind.ready = has(line, "INFO: Device:");
    kind.error = has(line, "ERROR:") || has(line, "FATAL:") || has(line, "Exception") ||
                 (has(line, "device") && has(line, "not found"));
    kind.encoder_failure = kind.error && has(line, "Capture/encoding error");
    return kind;
}

bool is_logged_server_error(std::string_view line) {
    return has(line, "ERROR") || has(line, "FATAL") || has(line, "Exception");
}

}  // namespace tessaro::streaming
