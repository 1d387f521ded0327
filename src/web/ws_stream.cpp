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
  // The queue starts with the cached group of pictures, so the viewer can
  // decode the current picture at once; live items follow it seamlessly.
  auto queue = source.subscribe(lite ? streaming::FrameQueue::Mode::keyframes_only
                                     : streaming::FrameQueue::Mode::all_frames);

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

  using Clock = streaming::FrameQueue::Clock;
  auto last_sent = Clock::now();
  for (;;) {
    const auto deadline = last_sent + VIDEO_PING_AFTER_SILENCE;
    const streaming::FrameQueue::Next next = co_await queue->next(deadline);
    bool sent = false;
    if (next.kind == streaming::FrameQueue::Next::Kind::timed_out) {
      // A still screen sends nothing; the page tells a quiet socket from a
      // dead one by these.
      std::string ping = VIDEO_PING_MESSAGE;
      sent = co_await conn->send_text(std::move(ping));
    } else if (next.kind == streaming::FrameQueue::Next::Kind::frame) {
      sent = co_await conn->send_binary(next.item);
    }
    // Otherwise the session ended or the peer left.
    if (!sent) break;
    last_sent = Clock::now();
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
