// The video relay behind "/ws/stream/{serial}" with fake viewers: what a
// viewer receives and in which order, lite mode, the end of the session,
// a viewer leaving, and a stalled viewer beside one that keeps up.
#include "web/ws_stream.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/event.hpp"
#include "core/task.hpp"
#include "streaming/frame_fanout.hpp"

namespace tessaro::web {
namespace {

using streaming::FrameItem;

// An item is one flag byte followed by the payload: key("K0") holds three bytes, the keyframe
// flag, 'K' and '0'. The string is const and shared, so several viewers can hold the same item
// without changing it for each other.
FrameItem frame(char flag, const std::string& name) {
  return std::make_shared<const std::string>(std::string(1, flag) + name);
}
FrameItem key(const std::string& name) { return frame(streaming::FRAME_FLAG_KEYFRAME, name); }
FrameItem delta(const std::string& name) { return frame(streaming::FRAME_FLAG_DELTA, name); }

// Names of the items a viewer got (the flag byte dropped).
class FakeViewer : public WsConnection {
 public:
  // The gate starts open, so sends pass at once until a test clears it.
  explicit FakeViewer(core::Executor ex) : gate(ex), gone(ex) { gate.set(); }

  std::vector<std::string> received;
  std::optional<std::uint16_t> close_code;
  core::AsyncEvent gate;  // cleared: sends wait (a slow network)
  core::AsyncEvent gone;  // set: the peer has left

  core::awaitable<bool> send_text(std::string) override { co_return false; }
  // The gate comes before the check for departure, so a viewer that leaves while stalled records
  // nothing when the gate opens and the send reports false.
  core::awaitable<bool> send_binary(std::shared_ptr<const std::string> payload) override {
    co_await gate.wait();
    if (gone.is_set()) co_return false;
    received.push_back(payload->substr(1));
    co_return true;
  }
  // This viewer sends no messages: the call stays pending until the peer is gone, and the empty
  // optional then reports the departure.
  core::awaitable<std::optional<WsMessage>> receive() override {
    co_await gone.wait();
    co_return std::nullopt;
  }
  core::awaitable<void> close(std::uint16_t code, std::string) override {
    // Only the first code is kept, so a second close cannot hide the one the relay chose first.
    if (!close_code) close_code = code;
    // Closing also wakes a pending receive(), as a real disconnect would.
    gone.set();
    co_return;
  }
  bool is_open() const override { return !gone.is_set(); }
};

struct Relay {
  std::shared_ptr<FakeViewer> viewer;
  // The flag is shared with the coroutine, which may set it long after start_relay has returned.
  std::shared_ptr<bool> ended = std::make_shared<bool>(false);
};

Relay start_relay(boost::asio::io_context& io, streaming::FrameFanout& fanout, bool lite) {
  Relay relay{std::make_shared<FakeViewer>(io.get_executor())};
  auto ended = relay.ended;
  // The lambda captures nothing and takes everything as parameters: parameters live in the
  // coroutine frame, while captures would die with the closure when start_relay returns. The
  // fan-out is passed by reference, so it must outlive the relay.
  auto body = [](std::shared_ptr<FakeViewer> viewer, streaming::FrameFanout& source, bool lite_mode,
                 std::shared_ptr<bool> done) -> core::awaitable<void> {
    co_await relay_frames(viewer, source, lite_mode);
    *done = true;
  };
  boost::asio::co_spawn(io, body(relay.viewer, fanout, lite, ended), boost::asio::detached);
  // Runs the relay up to its first real wait, so on return it has subscribed and sent a cached
  // keyframe if there was one.
  io.poll();
  io.restart();
  return relay;
}

// Runs every handler that is ready, and those they make ready, without blocking. The restart is
// needed because poll() leaves the loop stopped when it runs out of work.
void settle(boost::asio::io_context& io) {
  io.poll();
  io.restart();
}

TEST(VideoRelay, KeyframeFirstThenLiveItemsUntilTheEndMarker) {
  struct Case {
    bool lite;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {false, {"K0", "D1", "K2", "D3"}},
      {true, {"K0", "K2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lite ? "lite" : "full");
    boost::asio::io_context io;
    streaming::FrameFanout fanout(io.get_executor());
    // K0 is distributed before anyone subscribes, so the viewer can get it only from the fan-out's
    // cache.
    fanout._distribute_frame(key("K0"));
    Relay relay = start_relay(io, fanout, c.lite);
    // Settling after each item delivers it before the next one arrives, so the lite result lacks
    // D1 and D3 because of the mode and not because of a backlog.
    for (const auto& item : {delta("D1"), key("K2"), delta("D3")}) {
      fanout._distribute_frame(item);
      settle(io);
    }
    EXPECT_FALSE(*relay.ended);
    fanout._signal_stream_end();
    settle(io);
    EXPECT_TRUE(*relay.ended);
    EXPECT_EQ(relay.viewer->received, c.want);
    EXPECT_EQ(relay.viewer->close_code, WS_CLOSE_NORMAL);
    EXPECT_EQ(fanout.subscriber_count(), 0u);
  }
}

TEST(VideoRelay, WithoutACachedKeyframeTheFirstLiveItemComesFirst) {
  boost::asio::io_context io;
  streaming::FrameFanout fanout(io.get_executor());
  Relay relay = start_relay(io, fanout, false);
  // Nothing was cached at subscription, so K1 arrives as a live item and must be received once,
  // not a second time as the cached keyframe.
  fanout._distribute_frame(key("K1"));
  settle(io);
  fanout._signal_stream_end();
  settle(io);
  EXPECT_EQ(relay.viewer->received, std::vector<std::string>{"K1"});
}

TEST(VideoRelay, AViewerThatLeavesIsUnsubscribed) {
  boost::asio::io_context io;
  streaming::FrameFanout fanout(io.get_executor());
  Relay relay = start_relay(io, fanout, false);
  ASSERT_EQ(fanout.subscriber_count(), 1u);
  relay.viewer->gone.set();
  settle(io);
  EXPECT_TRUE(*relay.ended);
  EXPECT_EQ(fanout.subscriber_count(), 0u);
  // Sent after the departure: an item still reaching the viewer would show up in received.
  fanout._distribute_frame(key("K1"));
  settle(io);
  EXPECT_TRUE(relay.viewer->received.empty());
}

TEST(VideoRelay, ACancelledRelayLeavesNoSubscriptionBehind) {
  boost::asio::io_context io;
  streaming::FrameFanout fanout(io.get_executor());
  auto viewer = std::make_shared<FakeViewer>(io.get_executor());
  // Spawned as a Task because start_relay detaches its coroutine and leaves no handle to cancel.
  core::Task relay = core::Task::spawn(io.get_executor(), [viewer, &fanout]() -> core::awaitable<void> {
    co_await relay_frames(viewer, fanout, false);
  });
  settle(io);
  ASSERT_EQ(fanout.subscriber_count(), 1u);
  relay.cancel();
  settle(io);
  EXPECT_TRUE(relay.done());
  EXPECT_EQ(fanout.subscriber_count(), 0u);
}

TEST(VideoRelay, AStalledViewerCatchesUpWhileAnotherGetsEverything) {
  boost::asio::io_context io;
  streaming::FrameFanout fanout(io.get_executor());
  fanout._distribute_frame(key("K0"));
  Relay fast = start_relay(io, fanout, false);
  Relay slow = start_relay(io, fanout, false);
  slow.viewer->gate.clear();  // its first send (the keyframe) is already through

  std::vector<std::string> sent = {"K0"};
  // While the gate is shut the slow viewer records none of the nine deltas and stays at K0; the
  // fast one must have all ten names by the end of the loop.
  for (int i = 1; i <= 9; ++i) {
    const std::string name = "D" + std::to_string(i);
    fanout._distribute_frame(delta(name));
    sent.push_back(name);
    settle(io);
  }
  EXPECT_EQ(fast.viewer->received, sent);

  slow.viewer->gate.set();
  // The backlog drains before the end marker is sent, so the final comparison tests the catch-up
  // and not what happens to items still queued at the end.
  settle(io);
  fanout._signal_stream_end();
  settle(io);
  // A short stall loses nothing: the deltas waited and went out in order.
  EXPECT_EQ(slow.viewer->received, sent);
  EXPECT_TRUE(*fast.ended);
  EXPECT_TRUE(*slow.ended);
}

}  // namespace
}  // namespace tessaro::web
