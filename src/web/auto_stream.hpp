// The auto-stream supervisor: every few seconds it starts a video session
// for each online phone that has none, notices sessions that died (with a
// growing wait per phone while starts keep failing), and stops the sessions
// of phones that went offline or were marked played or skipped. A phone
// whose video the operator stopped is left alone.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/asio.hpp"
#include "core/task.hpp"

namespace tessaro::devices {
class DeviceMap;
}
namespace tessaro::streaming {
class StreamManager;
}

namespace tessaro::web {

// The part of the stream manager the supervisor uses; tests give a fake.
class StreamControl {
 public:
  enum class Session { none, alive, ended };

  virtual ~StreamControl() = default;
  virtual Session session(const std::string& serial) const = 0;
  // Launches a session; the failure's text when none could be launched.
  // A cancellation of the caller is not a failure: it propagates.
  virtual core::awaitable<std::optional<std::string>> start(std::string serial) = 0;
  // Nothing for a phone without a session; failures are swallowed.
  virtual core::awaitable<void> stop(std::string serial) = 0;
};

// StreamControl over the real stream manager, which must outlive it.
class ManagerStreamControl : public StreamControl {
 public:
  explicit ManagerStreamControl(streaming::StreamManager& manager) : manager_(manager) {}
  Session session(const std::string& serial) const override;
  core::awaitable<std::optional<std::string>> start(std::string serial) override;
  core::awaitable<void> stop(std::string serial) override;

 private:
  streaming::StreamManager& manager_;
};

// Seconds to wait after the n-th consecutive failure: min(2^n, 120).
double stream_backoff_s(int failures);

// The wait before the first pass and between passes.
struct AutoStreamTiming {
  std::chrono::steady_clock::duration first_delay = std::chrono::seconds(3);
  std::chrono::steady_clock::duration period = std::chrono::seconds(3);
};

class AutoStreamSupervisor {
 public:
  using WallClock = std::function<double()>;
  // True while the phone's native window is open: the supervisor leaves
  // such a phone alone, since the window and the web stream would fight
  // over the phone's one scrcpy server.
  using NativeWindowOpen = std::function<bool(const std::string& serial)>;

  using Timing = AutoStreamTiming;

  // `devices` and `streams` must outlive the supervisor. Without a clock the
  // wall clock is used.
  AutoStreamSupervisor(devices::DeviceMap& devices, std::shared_ptr<StreamControl> streams,
                       NativeWindowOpen native_window_open = {}, WallClock clock = {}, Timing timing = {});

  // One walk over the device map. Failures the rules do not handle escape.
  core::awaitable<void> run_pass();
  // Waits, then runs a pass every period until cancelled; a failed pass is
  // logged and the next one runs normally.
  core::awaitable<void> _auto_stream_loop();

 private:
  devices::DeviceMap& devices_;
  std::shared_ptr<StreamControl> streams_;
  NativeWindowOpen native_window_open_;
  WallClock clock_;
  Timing timing_;
};

// Runs the supervisor's loop as a task of its own, which keeps it alive.
core::Task spawn_auto_stream(core::Executor executor, std::shared_ptr<AutoStreamSupervisor> supervisor);

}  // namespace tessaro::web
