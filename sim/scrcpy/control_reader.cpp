// The server's control socket: messages arrive in arbitrary chunks, each
// complete one is decoded, applied to the phone and logged with its bytes.
#include "phone/phone.hpp"
#include "scrcpy/control_applier.hpp"
#include "scrcpy/control_message.hpp"
#include "scrcpy/server_session.hpp"

namespace tessaro::sim {

awaitable<void> read_control(ServerSession& s) {
    std::string buffer;
    while (s.control && !s.killed) {
        auto chunk = co_await s.control->read();
        if (!chunk) break;
        buffer += *chunk;
        while (!buffer.empty()) {
            auto decoded = control::decode_control_message(buffer);
            if (decoded.status == control::DecodeStatus::Incomplete) break;
            if (decoded.status == control::DecodeStatus::Invalid) {
                // Without framing there is no way back into step: the real
                // server logs the error and its controller ends (and with it the server).
                s.phone.record_control("invalid: " + decoded.error, std::string_view(buffer).substr(0, 64));
                const std::string line = "[server] ERROR: Control protocol error\n"
                                         "com.genymobile.scrcpy.control.ControlProtocolException: " +
                                         decoded.error + "\n";
                if (s.err) co_await s.err(line);
                s.control->close();
                co_return;
            }
            const auto outcome = apply_control_message(s.phone, decoded.message, s.video_size);
            std::string text = control::describe(decoded.message);
            if (!outcome.note.empty()) text += " (" + outcome.note + ")";
            s.phone.record_control(std::move(text), std::string_view(buffer).substr(0, decoded.consumed));
            if (outcome.reset_video) s.reset_video = true;
            buffer.erase(0, decoded.consumed);
        }
    }
}

}  // namespace tessaro::sim
