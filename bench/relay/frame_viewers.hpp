// The benchmark's viewers: WebSocket clients of "/ws/stream/{serial}" and
// raw TCP clients of the plain relay, all on one thread, recording when each
// access unit arrived and the send time the simulator stamped into it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tessaro::bench {

struct Arrival {
  std::int64_t sent_ns = 0;      // the simulator's stamp (steady clock)
  std::int64_t received_ns = 0;  // this process's steady clock
};

struct ViewerTarget {
  int phone = 0;  // index of the phone it watches
  int port = 0;
  std::string ws_path;  // empty: a raw TCP connection
};

class FrameViewers {
 public:
  explicit FrameViewers(std::vector<ViewerTarget> targets);
  ~FrameViewers();  // closes every connection and joins the thread

  // Connected viewers so far.
  int connected() const;
  // Each viewer's arrivals so far (copied under the lock).
  std::vector<std::vector<Arrival>> arrivals() const;
  const std::vector<ViewerTarget>& targets() const { return targets_; }

  struct Impl;

 private:
  std::vector<ViewerTarget> targets_;
  std::unique_ptr<Impl> impl_;
};

// The send-time stamp of an access unit (Annex-B, flag byte removed), or -1.
std::int64_t send_time_of(const std::string& access_unit);
std::int64_t steady_ns();

}  // namespace tessaro::bench
