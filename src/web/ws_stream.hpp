// The live-video WebSocket "/ws/stream/{serial}": one phone's frame items,
// the latest keyframe first, one binary message each, until the session ends.
#pragma once

#include <chrono>
#include <memory>

#include "core/asio.hpp"
#include "web/ws_connection.hpp"

namespace tessaro::streaming {
class FrameFanout;
}

namespace tessaro::web {

class App;

// After this long without a message the viewer gets VIDEO_PING_MESSAGE as a
// text message; the page takes a video socket silent for 6 s as dead.
inline constexpr auto VIDEO_PING_AFTER_SILENCE = std::chrono::seconds(2);
inline constexpr const char* VIDEO_PING_MESSAGE = R"({"type":"ping"})";

// Registers "/ws/stream/{serial}"; the access checks run in front of its
// handshake like every other route.
void register_stream_websocket(App& app);

// Sends `source`'s frames on `conn`: the cached group since the latest
// keyframe first (only that keyframe when `lite`), then every item as it
// comes (only keyframes when `lite`), until the end marker, the peer leaving
// or a failed send; then unsubscribes and closes normally. A viewer that
// cannot keep up skips deltas up to the next keyframe, never a reference
// picture of a delta it still gets.
core::awaitable<void> relay_frames(std::shared_ptr<WsConnection> conn, streaming::FrameFanout& source, bool lite);

}  // namespace tessaro::web
