// The live-video WebSocket; see ws_stream.hpp.
#include "web/ws_stream.hpp"

#include <chrono>
#include <string>

#include "core/task.hpp"
#include "streaming/device_stream.hpp"
#include "streaming/frame_fanout.hpp"
#include "streaming/stream_manager.hpp"
#include "web/app.hpp"
#include "web/router.hpp"

namespace tessaro::web {

namespace {

// How long the close may take to reach the peer's reply before the task that
// watches the peer is abandoned.
constexpr auto PEER_WATCH_JOIN_LIMIT = std::chrono::seconds(2);

}  // namespace

core::awaitable<void> relay_frames(std::shared_ptr<WsConnection> conn, streaming::FrameFanout& source, bool lite) {
  auto queue = source.subscribe();
  // The cached keyframe is read right after subscribing, so a keyframe that
  // arrives later reaches the queue and is not lost between the two.
  streaming::FrameItem first = source.last_keyframe();

  // Nothing is expected from the viewer, but only a pending receive notices
  // it leaving; closing the queue then wakes the sending loop.
  auto executor = co_await boost::asio::this_coro::executor;
  core::Task peer_watch = core::Task::spawn(executor, [conn, queue]() -> core::awaitable<void> {
    for (;;) {
      auto message = co_await conn->receive();
      if (!message) break;
    }
    queue->close();
  });

  // Also when this handler is cancelled (the service stopping): no queue
  // stays subscribed and no watcher outlives the connection's handler.
  struct Release {
    streaming::FrameFanout& source;
    std::shared_ptr<streaming::FrameFanout::Queue> queue;
    core::Task watch;
    ~Release() {
      source.unsubscribe(queue);
      watch.cancel();
    }
  } release{source, queue, peer_watch};

  bool sending = true;
  if (first) {
    sending = co_await conn->send_binary(first);
  }
  while (sending) {
    std::optional<streaming::FrameItem> next = co_await queue->pop();
    // nullopt: the peer left; a null item: the session ended.
    if (!next || !*next) break;
    if (lite && !streaming::is_keyframe(*next)) continue;
    sending = co_await conn->send_binary(*next);
  }

  source.unsubscribe(queue);
  co_await conn->close(WS_CLOSE_NORMAL, "");
  const bool watch_ended = co_await peer_watch.join(PEER_WATCH_JOIN_LIMIT);
  if (!watch_ended) {
    peer_watch.cancel();
    co_await peer_watch.join(PEER_WATCH_JOIN_LIMIT);
  }
}

void register_stream_websocket(App& app) {
  app.router().add_websocket(
      "/ws/stream/{serial}",
      [&app](HttpRequest& req, std::shared_ptr<WsConnection> conn) -> core::awaitable<void> {
        const auto lite_value = req.query_value("lite");
        const bool lite = lite_value && *lite_value == "1";
        std::shared_ptr<streaming::DeviceStream> stream;
        if (app.streams) stream = app.streams->get_stream(req.path_param("serial"));
        if (!stream) {
          co_await conn->close(WS_CLOSE_POLICY_VIOLATION, "stream non attivo");
          co_return;
        }
        // `stream` keeps the session's fan-out alive while frames go out,
        // even when the manager replaces the session meanwhile.
        co_await relay_frames(conn, stream->fanout(), lite);
      });
}

}  // namespace tessaro::web
