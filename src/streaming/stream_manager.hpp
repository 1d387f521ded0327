// `StreamManager`: owns every phone's `DeviceStream` (at most one per
// serial), starts, stops and restarts them, keeps the phones' own video
// parameters in "device_overrides.json", and switches a phone in and out of
// the zoom quality for full-screen viewing.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "config/device_stores.hpp"
#include "core/async_mutex.hpp"
#include "core/asio.hpp"
#include "core/semaphore.hpp"
#include "streaming/device_stream.hpp"
#include "streaming/scrcpy_command.hpp"

namespace tessaro::config {
struct AppSettings;
}

namespace tessaro::streaming {

// The zoom quality; its bit rate is the base that the bit-rate rule scales.
inline constexpr int ZOOM_MAX_SIZE = 720;
inline constexpr int ZOOM_MAX_FPS = 15;
inline constexpr int ZOOM_BIT_RATE = 500000;

// Where the per-phone overrides live; empty members take
// config::load_device_overrides and config::save_device_overrides.
struct OverridesStore {
    std::function<config::StoreLoad<config::SerialMap>()> load;
    std::function<config::StoreSave(const config::SerialMap&)> save;
};

// A stream operation that also saves the overrides: `stream` serves the
// phone afterwards (absent when there is none); `error` is the save's
// failure text, and nothing was started or restarted then.
struct StreamParamsResult {
    std::shared_ptr<DeviceStream> stream;
    std::string error;
    bool ok() const { return error.empty(); }
};

// All calls belong on the service loop. Operations on one serial run one at
// a time, so that overlapping callers (the supervisor and a dashboard
// command) never leave two sessions for one phone.
class StreamManager {
public:
    using StreamMap = std::map<std::string, std::shared_ptr<DeviceStream>>;

    // Throws std::runtime_error with the load error when
    // "device_overrides.json" exists but cannot be used. `settings` must
    // outlive the manager; the start-semaphore size is read here once. The
    // streams run on the executor of the first operation's caller (the
    // service loop), so the manager can be built before the loop runs.
    StreamManager(const config::AppSettings& settings, std::shared_ptr<StreamBackend> backend,
                  OverridesStore store = {}, StreamTimings timings = {});
    StreamManager(const StreamManager&) = delete;
    StreamManager& operator=(const StreamManager&) = delete;

    const StreamMap& streams() const { return streams_; }
    std::shared_ptr<DeviceStream> get_stream(const std::string& serial) const;

    // The live stream when there is one (the overrides are then ignored);
    // otherwise a new one, launched, with the overrides left absent filled
    // from the phone's record and then from the ended stream.
    core::awaitable<std::shared_ptr<DeviceStream>> start_stream(std::string serial, StreamOverrides overrides = {});
    // Stops the phone's stream (keeping its overrides for those left absent)
    // and starts a new one.
    core::awaitable<std::shared_ptr<DeviceStream>> restart_stream(std::string serial, StreamOverrides overrides = {});
    core::awaitable<void> stop_stream(std::string serial);
    core::awaitable<void> stop_all();

    // Stores the phone's own parameters (absent: the global setting) and
    // applies them, restarting the stream only when a given value differs.
    core::awaitable<StreamParamsResult> set_device_stream_params(std::string serial, StreamOverrides params);
    // No stream: absent, nothing changes.
    core::awaitable<StreamParamsResult> set_device_zoom(std::string serial);
    core::awaitable<StreamParamsResult> unset_device_zoom(std::string serial);

    // serial -> {"max_size", "max_fps", "bit_rate"}, each optional.
    const config::SerialMap& device_overrides() const { return overrides_; }
    // How many streams may be in their connecting phase at once.
    std::size_t start_permits() const { return start_permits_; }

private:
    core::AsyncMutex& serial_lock(const std::string& serial);
    StreamOverrides record_of(const std::string& serial) const;
    core::awaitable<std::shared_ptr<DeviceStream>> start_locked(const std::string& serial, StreamOverrides overrides);
    core::awaitable<void> stop_locked(const std::string& serial);
    core::awaitable<StreamParamsResult> set_params_locked(const std::string& serial, StreamOverrides params);

    const config::AppSettings& settings_;
    std::shared_ptr<StreamBackend> backend_;
    OverridesStore store_;
    StreamTimings timings_;
    std::size_t start_permits_;
    // Built with the first stream, on that caller's executor.
    std::optional<core::AsyncSemaphore> start_semaphore_;
    StreamMap streams_;
    config::SerialMap overrides_;
    // Each zoomed phone's overrides from before its zoom, handed to every
    // stream that serves the phone until the unzoom.
    std::map<std::string, StreamOverrides> pre_zoom_;
    std::map<std::string, std::unique_ptr<core::AsyncMutex>> locks_;
};

}  // namespace tessaro::streaming
