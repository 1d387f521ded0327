// A WebSocket client that reads one "/ws/stream/{serial}" connection in a
// thread of its own, so a test can act on the farm while frames arrive.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tessaro::testing {

class WsViewer {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // Connects to ws://127.0.0.1:port<target> at once and keeps every message
  // (frame items and the text pings of a quiet stream) until the server
  // closes or stop() is called.
  WsViewer(int port, std::string target, Headers headers = {});
  ~WsViewer();
  WsViewer(const WsViewer&) = delete;
  WsViewer& operator=(const WsViewer&) = delete;

  // Waits until at least `n` messages arrived or the connection ended.
  bool wait_for_messages(std::size_t n, std::chrono::milliseconds limit);
  // The same for binary messages (frame items) alone: pings prove nothing
  // about video.
  bool wait_for_frames(std::size_t n, std::chrono::milliseconds limit);
  // Waits until the connection has ended (close, refusal or failure).
  bool wait_ended(std::chrono::milliseconds limit);
  // Closes the connection from this side and waits for the thread.
  void stop();

  std::vector<std::string> messages() const;
  // When the latest binary message arrived; nullopt before the first.
  std::optional<std::chrono::steady_clock::time_point> last_frame_at() const;
  // 101 when the handshake was accepted, the HTTP status of a refusal, or 0.
  int handshake_status() const;
  // The close frame's code and reason, when the server sent one.
  std::optional<int> close_code() const;
  std::string close_reason() const;
  std::string error() const;

  struct State;

 private:
  State* state_;
  std::thread thread_;
};

}  // namespace tessaro::testing
