// The live-video WebSocket "/ws/stream/{serial}": one phone's frame items,
// the latest keyframe first, one binary message each, until the session ends.
#pragma once

#include <memory>

#include "core/asio.hpp"
#include "web/ws_connection.hpp"

namespace tessaro::streaming {
class FrameFanout;
}

namespace tessaro::web {

class App;

// Registers "/ws/stream/{serial}"; the access checks run in front of its
// handshake like every other route.
void register_stream_websocket(App& app);

// Sends `source`'s frames on `conn`: the cached keyframe first, then every
// item as it comes (only keyframes when `lite`), until the end marker, the
// peer leaving or a failed send; then unsubscribes and closes normally. A
// viewer that cannot keep up gets the newest item and skips the rest.
core::awaitable<void> relay_frames(std::shared_ptr<WsConnection> conn, streaming::FrameFanout& source, bool lite);

}  // namespace tessaro::web
