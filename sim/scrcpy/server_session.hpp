// The state one running simulated scrcpy server shares between its parts:
// the accepted sockets, the current video size (control positions are
// checked against it), the encoder traits it started with and the kill switch.
#pragma once

#include "phone/phone.hpp"
#include "phone/sim_stream.hpp"
#include "scrcpy/server_options.hpp"

#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <memory>
#include <string_view>
#include <utility>

namespace tessaro::sim {

struct ServerSession {
    ServerSession(Phone& phone, ServerOptions options, EncoderTraits encoder, boost::asio::any_io_executor executor)
        : phone(phone), options(std::move(options)), encoder(encoder), wake(executor) {}

    Phone& phone;
    ServerOptions options;
    EncoderTraits encoder;        // read once at start, like MediaCodec's format
    std::shared_ptr<SimStream> video;
    std::shared_ptr<SimStream> control;
    std::pair<int, int> video_size{0, 0};
    bool reset_video = false;     // the client asked for a fresh IDR
    bool killed = false;
    bool control_dropped = false; // the injected fault closed it; the video goes on
    // Cancelled to wake whatever the server waits on (a socket, the next frame, the end).
    boost::asio::steady_timer wake;
    // The server's stderr (for the error lines).
    std::function<awaitable<void>(std::string_view)> err;

    void kill();
    void close_sockets();
    // Sleeps until the deadline or a wake-up; false when the caller should stop (killed).
    awaitable<bool> sleep_until(boost::asio::steady_timer::time_point deadline);
};

// Exit status of an app_process ended by a signal (kill -9), as the shell reports it.
inline constexpr int KILLED_EXIT_STATUS = 137;

// Streams the video socket until it closes, the server is killed or the
// encoder fails; returns the server's exit status.
awaitable<int> stream_video(ServerSession& session);

// Reads, decodes, applies and logs control messages until the socket closes.
awaitable<void> read_control(ServerSession& session);

}  // namespace tessaro::sim
