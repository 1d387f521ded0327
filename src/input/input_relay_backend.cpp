// The input relay's view of the real StreamManager and AdbManager.
#include "input/input_relay_backend.hpp"

#include "devices/adb_command_line.hpp"
#include "devices/adb_manager.hpp"
#include "input/control_channel.hpp"
#include "streaming/stream_manager.hpp"

namespace tessaro::input {

namespace {

// Adapts the stream and adb managers to the two narrow interfaces the relay works with. The stream
// adapter looks the stream up afresh on each call and keeps none between calls, so a stream that
// comes or goes is noticed at the next lookup. An absent stream gives a null channel or an empty
// size instead of an error. A second, inert implementation answers for a relay that has no
// streams, and the factory functions at the end hide the concrete classes behind shared pointers.
class ManagerStreams final : public RelayStreams {
public:
    explicit ManagerStreams(streaming::StreamManager& manager) : manager_(manager) {}

    bool has_stream(const std::string& serial) const override { return manager_.get_stream(serial) != nullptr; }

    std::shared_ptr<ControlChannel> control(const std::string& serial) const override {
        const auto stream = manager_.get_stream(serial);
        return stream ? stream->control() : nullptr;
    }

    core::awaitable<std::shared_ptr<ControlChannel>> ensure_control(std::string serial) override {
        // Held across the wait: the manager may drop the stream meanwhile.
        const auto stream = manager_.get_stream(serial);
        if (!stream) co_return nullptr;
        auto channel = co_await stream->ensure_control();
        co_return channel;
    }

    // An empty size stands for a screen that is not known; in_screen_frame tests for it and leaves
    // the point unframed.
    FrameSize native_size(const std::string& serial) const override {
        const auto stream = manager_.get_stream(serial);
        if (!stream) return {};
        const auto [width, height] = stream->native_size();
        return {width, height};
    }

    std::optional<FrameSize> video_size(const std::string& serial) const override {
        const auto stream = manager_.get_stream(serial);
        if (!stream) return std::nullopt;
        const auto size = stream->video_size();
        // A stream can exist without a known video size; the relay then sends positions unscaled.
        if (!size) return std::nullopt;
        return FrameSize{size->width, size->height};
    }

private:
    streaming::StreamManager& manager_;
};

class NoStreams final : public RelayStreams {
public:
    bool has_stream(const std::string&) const override { return false; }
    std::shared_ptr<ControlChannel> control(const std::string&) const override { return nullptr; }
    core::awaitable<std::shared_ptr<ControlChannel>> ensure_control(std::string) override { co_return nullptr; }
    FrameSize native_size(const std::string&) const override { return {}; }
    std::optional<FrameSize> video_size(const std::string&) const override { return std::nullopt; }
};

// Owns nothing: the manager is held by reference and must outlive this object and any command
// still running through it.
class ManagerAdb final : public RelayAdb {
public:
    explicit ManagerAdb(devices::AdbManager& manager) : manager_(manager) {}

    devices::DeviceMap& devices() override { return manager_.devices(); }

    // The strings are taken by value, so they belong to the coroutine and can be moved into the
    // request. An absent lock_timeout is passed on as absent, leaving that case to the manager.
    core::awaitable<ShellResult> shell(std::string serial, std::string command, double timeout,
                                       std::optional<double> lock_timeout, std::string priority) override {
        devices::AdbCommandOptions opts;
        opts.serial = std::move(serial);
        opts.timeout = timeout;
        opts.lock_timeout = lock_timeout;
        opts.priority = std::move(priority);
        // The whole command line travels as one argument after "shell", not split into words here.
        auto args = devices::adb_args("shell", std::move(command));
        auto result = co_await manager_.adb_command(std::move(args), std::move(opts));
        co_return ShellResult{result.code, std::move(result.out), std::move(result.err)};
    }

private:
    devices::AdbManager& manager_;
};

}  // namespace

std::shared_ptr<RelayStreams> streams_of(streaming::StreamManager& manager) {
    return std::make_shared<ManagerStreams>(manager);
}

std::shared_ptr<RelayStreams> no_streams() { return std::make_shared<NoStreams>(); }

std::shared_ptr<RelayAdb> adb_of(devices::AdbManager& manager) { return std::make_shared<ManagerAdb>(manager); }

}  // namespace tessaro::input
