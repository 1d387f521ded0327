// What the input relay needs from the rest of the service, as two small
// interfaces: the phones' streams (control channels and screen sizes) and the
// adb side (the device map and `shell`). The real ones sit over the
// StreamManager and the AdbManager; unit tests put fakes in their place.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/asio.hpp"

namespace tessaro::devices {
class AdbManager;
class DeviceMap;
}  // namespace tessaro::devices
namespace tessaro::streaming {
class StreamManager;
}

namespace tessaro::input {

class ControlChannel;

// A picture size in pixels.
struct FrameSize {
    int width = 0;
    int height = 0;
    bool operator==(const FrameSize&) const = default;
};

// The phones' stream sessions, seen from the relay. All calls on the loop.
class RelayStreams {
public:
    virtual ~RelayStreams() = default;
    virtual bool has_stream(const std::string& serial) const = 0;
    // The phone's live control channel, or null; never reconnects.
    virtual std::shared_ptr<ControlChannel> control(const std::string& serial) const = 0;
    // One reconnection try of the stream's control channel; may throw.
    virtual core::awaitable<std::shared_ptr<ControlChannel>> ensure_control(std::string serial) = 0;
    // The physical screen; (0, 0) while unknown or without a stream.
    virtual FrameSize native_size(const std::string& serial) const = 0;
    // The picture size of the stream's current video (from its latest SPS);
    // absent while unknown or without a stream.
    virtual std::optional<FrameSize> video_size(const std::string& serial) const = 0;
};

// (exit code, output, error output) of one `adb shell`; -1 with "adb lock
// busy", "timeout" or the start error when it did not run to its end.
struct ShellResult {
    int code = -1;
    std::string out;
    std::string err;
    bool ok() const { return code == 0; }
};

// The adb side, seen from the relay.
class RelayAdb {
public:
    virtual ~RelayAdb() = default;
    virtual devices::DeviceMap& devices() = 0;
    // `adb shell <command>` for the phone, under the lock category
    // `priority`, waiting at most `lock_timeout` seconds for it when given.
    virtual core::awaitable<ShellResult> shell(std::string serial, std::string command, double timeout,
                                               std::optional<double> lock_timeout, std::string priority) = 0;
};

// The real ones. The managers must outlive them.
std::shared_ptr<RelayStreams> streams_of(streaming::StreamManager& manager);
// No phone has a stream: the relay then only knows the adb fallbacks.
std::shared_ptr<RelayStreams> no_streams();
std::shared_ptr<RelayAdb> adb_of(devices::AdbManager& manager);

}  // namespace tessaro::input
