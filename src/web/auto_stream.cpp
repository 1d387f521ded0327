// The auto-stream supervisor's pass and loop; see auto_stream.hpp.
#include "web/auto_stream.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/task.hpp"
#include "core/timing.hpp"
#include "devices/device_state.hpp"
#include "logging/log_manager.hpp"
#include "streaming/stream_manager.hpp"

namespace tessaro::web {

namespace {

// Keeps each phone's video session in step with its state. The spawned task runs a loop that walks
// all devices once per pass, and the pass reaches the sessions only through the StreamControl
// interface, whose version here turns the manager's exceptions into plain results. What the passes
// remember lives in the device records: the streaming flag, the failure count and the earliest
// time of the next attempt. Cancellation is rethrown at each level, since it is what ends the
// loop.
constexpr double MAX_BACKOFF_S = 120.0;
constexpr double ERROR_THROTTLE_S = 30.0;

using core::is_cancellation;

}  // namespace

StreamControl::Session ManagerStreamControl::session(const std::string& serial) const {
  auto stream = manager_.get_stream(serial);
  // A session the manager still holds but that is no longer alive counts as ended, which tells
  // run_pass there is something left to stop.
  if (!stream) return Session::none;
  return stream->alive() ? Session::alive : Session::ended;
}

core::awaitable<std::optional<std::string>> ManagerStreamControl::start(std::string serial) {
  std::optional<std::string> failure;
  try {
    auto stream = co_await manager_.start_stream(serial);
    // A null stream without an exception must also yield a text, because run_pass reads an empty
    // result as success.
    if (!stream) failure = "nessuna sessione avviata";
  } catch (const std::exception& e) {
    // Reported as a failure text, a cancellation would let the pass carry on with the next phone.
    if (is_cancellation(e)) throw;
    failure = e.what();
  }
  co_return failure;
}

core::awaitable<void> ManagerStreamControl::stop(std::string serial) {
  try {
    co_await manager_.stop_stream(serial);
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    // A failing stop leaves nothing for the supervisor to do.
  }
}

// One failure gives 2 s, two give 4 s and six give 64 s; from seven on the wait stays at 120 s.
double stream_backoff_s(int failures) {
  if (failures <= 0) return 0.0;
  // 2^7 already exceeds the cap; stop doubling there so large counts cannot overflow.
  if (failures >= 7) return MAX_BACKOFF_S;
  return std::min(std::ldexp(1.0, failures), MAX_BACKOFF_S);
}

// An empty clock is replaced here, while an empty window hook stays empty and run_pass then skips
// that question.
AutoStreamSupervisor::AutoStreamSupervisor(devices::DeviceMap& devices, std::shared_ptr<StreamControl> streams,
                                           NativeWindowOpen native_window_open, WallClock clock, Timing timing)
    : devices_(devices),
      streams_(std::move(streams)),
      native_window_open_(std::move(native_window_open)),
      clock_(clock ? std::move(clock) : WallClock(devices::wall_time_now)),
      timing_(timing) {}

core::awaitable<void> AutoStreamSupervisor::run_pass() {
  // Records are never removed from the map and stay where they are, so the
  // pointers hold across the waits below; phones added meanwhile wait for
  // the next pass.
  std::vector<devices::DeviceState*> snapshot;
  snapshot.reserve(devices_.size());
  for (auto& record : devices_) snapshot.push_back(&record);
  const double now = clock_();

  for (devices::DeviceState* device : snapshot) {
    const std::string serial = device->serial();

    // A session that ended for good counts as a failure, like a failed start.
    if (device->streaming) {
      const StreamControl::Session session = streams_->session(serial);
      if (session != StreamControl::Session::alive) {
        device->streaming = false;
        device->stream_failures += 1;
        device->next_stream_attempt = now + stream_backoff_s(device->stream_failures);
        if (session == StreamControl::Session::ended) co_await streams_->stop(serial);
      }
    }

    const bool online = device->status == devices::DeviceStatus::ONLINE;
    if (!online && device->streaming) {
      logs().info("Dispositivo non online, interrompo stream", serial);
      device->streaming = false;
      co_await streams_->stop(serial);
      continue;
    }

    if (device->played || device->skipped) {
      if (device->streaming) {
        logs().info("Dispositivo giocato/non giocato, interrompo stream", serial);
        device->streaming = false;
        co_await streams_->stop(serial);
      }
      continue;
    }

    if (!online || device->streaming) continue;
    // The operator's stop holds until the operator starts the video again.
    if (device->video_stopped) continue;
    if (now < device->next_stream_attempt) continue;
    if (native_window_open_ && native_window_open_(serial)) continue;

    logs().info("Avvio stream...", serial);
    const std::optional<std::string> failure = co_await streams_->start(serial);
    if (!failure) {
      device->streaming = true;
      device->stream_failures = 0;
      device->next_stream_attempt = 0.0;
      logs().success("Stream attivo", serial);
    } else {
      device->streaming = false;
      device->stream_failures += 1;
      device->next_stream_attempt = now + stream_backoff_s(device->stream_failures);
      logs().error(fmt::format("Errore avvio stream: {}", *failure), serial, ERROR_THROTTLE_S);
    }
  }
}

core::awaitable<void> AutoStreamSupervisor::_auto_stream_loop() {
  co_await core::sleep(timing_.first_delay);
  logs().info("Auto-stream loop attivo");
  for (;;) {
    std::optional<std::string> failure;
    try {
      co_await run_pass();
    } catch (const std::exception& e) {
      if (is_cancellation(e)) throw;
      failure = e.what();
    }
    if (failure) logs().warn(fmt::format("Errore auto-stream loop: {}", *failure), {}, ERROR_THROTTLE_S);
    // The period runs from the end of a pass, so passes never overlap however long the starts
    // take.
    co_await core::sleep(timing_.period);
  }
}

core::Task spawn_auto_stream(core::Executor executor, std::shared_ptr<AutoStreamSupervisor> supervisor) {
  return core::Task::spawn(
      std::move(executor), [supervisor]() -> core::awaitable<void> { co_await supervisor->_auto_stream_loop(); },
      "auto-stream");
}

}  // namespace tessaro::web
