// Test harness for the input relay: a fake device map and adb shell that
// records its commands, fake streams whose control channels are real
// ControlChannels over loopback sockets, a hand-moved clock and pauses that
// are recorded instead of waited. What a phone received is read back from
// its socket and decoded into readable lines ("down 100,200 in 540x1200").
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/event.hpp"
#include "devices/device_state.hpp"
#include "input/control_channel.hpp"
#include "input/input_relay.hpp"
#include "run_loop.hpp"

namespace tessaro::input::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using devices::DeviceStatus;

using test_support::run_loop;

struct ShellCall {
    std::string serial;
    std::string command;
    double timeout = 0;
    std::optional<double> lock_timeout;
    std::string priority;
};

class FakeAdb : public RelayAdb {
public:
    devices::DeviceMap map;
    std::vector<ShellCall> calls;
    ShellResult result{0, "", ""};  // what every shell command gives
    // While set and not yet open, every shell command of `gated_serial`
    // hangs here, as adb does for a phone that stopped answering.
    std::shared_ptr<core::AsyncEvent> gate;
    std::string gated_serial;

    devices::DeviceMap& devices() override { return map; }
    core::awaitable<ShellResult> shell(std::string serial, std::string command, double timeout,
                                       std::optional<double> lock_timeout, std::string priority) override {
        if (gate && serial == gated_serial) co_await gate->wait();
        calls.push_back({serial, command, timeout, lock_timeout, priority});
        co_return result;
    }
};

struct FakePhone {
    bool has_stream = true;
    std::shared_ptr<ControlChannel> channel;       // live while it is alive
    std::shared_ptr<ControlChannel> on_reconnect;  // what a reconnection brings
    bool reconnect_throws = false;
    int reconnect_tries = 0;
    // While set and not yet open, a reconnection try hangs here.
    std::shared_ptr<core::AsyncEvent> reconnect_gate;
    FrameSize native;
    std::optional<FrameSize> video;
};

class FakeStreams : public RelayStreams {
public:
    std::map<std::string, FakePhone> phones;

    bool has_stream(const std::string& serial) const override {
        const auto it = phones.find(serial);
        return it != phones.end() && it->second.has_stream;
    }
    std::shared_ptr<ControlChannel> control(const std::string& serial) const override {
        const auto it = phones.find(serial);
        if (it == phones.end() || !it->second.channel || !it->second.channel->alive()) return nullptr;
        return it->second.channel;
    }
    core::awaitable<std::shared_ptr<ControlChannel>> ensure_control(std::string serial) override {
        FakePhone& phone = phones[serial];
        ++phone.reconnect_tries;
        if (auto gate = phone.reconnect_gate) co_await gate->wait();
        if (phone.reconnect_throws) throw std::runtime_error("connection refused");
        if (phone.on_reconnect) phone.channel = phone.on_reconnect;
        co_return control(serial);
    }
    FrameSize native_size(const std::string& serial) const override {
        const auto it = phones.find(serial);
        return it == phones.end() ? FrameSize{} : it->second.native;
    }
    std::optional<FrameSize> video_size(const std::string& serial) const override {
        const auto it = phones.find(serial);
        return it == phones.end() ? std::nullopt : it->second.video;
    }
};

// One decoded control message per line.
inline std::vector<std::string> decode_messages(const std::string& bytes) {
    const auto u = [&](std::size_t at, int n) {
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
        return v;
    };
    const auto i32 = [&](std::size_t at) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(u(at, 4))); };
    const auto i16 = [&](std::size_t at) { return static_cast<std::int16_t>(static_cast<std::uint16_t>(u(at, 2))); };
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const auto type = static_cast<unsigned char>(bytes[at]);
        if (type == TYPE_INJECT_TOUCH_EVENT && at + TOUCH_EVENT_SIZE <= bytes.size()) {
            const char* actions[] = {"down", "up", "move"};
            const auto action = u(at + 1, 1);
            lines.push_back(fmt::format("{} {},{} in {}x{}", action < 3 ? actions[action] : "?", i32(at + 10),
                                        i32(at + 14), u(at + 18, 2), u(at + 20, 2)));
            at += TOUCH_EVENT_SIZE;
        } else if (type == TYPE_INJECT_SCROLL_EVENT && at + SCROLL_EVENT_SIZE <= bytes.size()) {
            lines.push_back(fmt::format("scroll {},{} in {}x{} h={} v={}", i32(at + 1), i32(at + 5), u(at + 9, 2),
                                        u(at + 11, 2), i16(at + 13), i16(at + 15)));
            at += SCROLL_EVENT_SIZE;
        } else if (type == TYPE_INJECT_KEYCODE && at + KEYCODE_SIZE <= bytes.size()) {
            lines.push_back(fmt::format("key {} {} meta {}", u(at + 1, 1) == 0 ? "down" : "up", u(at + 2, 4),
                                        u(at + 10, 4)));
            at += KEYCODE_SIZE;
        } else if (type == TYPE_INJECT_TEXT && at + TEXT_HEADER_SIZE <= bytes.size()) {
            const auto n = u(at + 1, 4);
            lines.push_back("text " + bytes.substr(at + TEXT_HEADER_SIZE, n));
            at += TEXT_HEADER_SIZE + n;
        } else {
            lines.push_back(fmt::format("undecodable byte {}", type));
            break;
        }
    }
    return lines;
}

// Not movable: the relay's hooks point into it. Build it inside the test
// coroutine.
class Harness {
public:
    explicit Harness(core::Executor ex) : ex_(std::move(ex)) {
        InputRelayHooks hooks;
        hooks.clock = [this] { return now; };
        hooks.sleep = [this](InputRelay::Clock::duration d) -> core::awaitable<void> {
            pauses.push_back(d);
            if (auto gate = pause_gate) co_await gate->wait();
        };
        relay = std::make_unique<InputRelay>(adb, streams, std::move(hooks));
    }
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    std::shared_ptr<FakeAdb> adb = std::make_shared<FakeAdb>();
    std::shared_ptr<FakeStreams> streams = std::make_shared<FakeStreams>();
    InputRelay::Clock::time_point now{};
    std::vector<InputRelay::Clock::duration> pauses;
    // While set and not yet open, every pause (between swipe moves) waits.
    std::shared_ptr<core::AsyncEvent> pause_gate;
    std::unique_ptr<InputRelay> relay;

    // A phone in the device map, with a stream of its own unless told.
    FakePhone& add_phone(const std::string& serial, DeviceStatus status = DeviceStatus::ONLINE,
                         bool selected = false) {
        devices::DeviceState record;
        record.info.serial = serial;
        record.status = status;
        record.selected = selected;
        adb->map.insert(record);
        return streams->phones[serial];
    }

    // A real channel over loopback: live at once, or only after the
    // relay's next reconnection try.
    core::awaitable<void> give_channel(std::string serial, bool live = true) {
        tcp::acceptor acceptor(ex_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        tcp::socket client(ex_);
        co_await client.async_connect(acceptor.local_endpoint(), core::use_awaitable);
        tcp::socket peer = co_await acceptor.async_accept(core::use_awaitable);
        auto channel = std::make_shared<ControlChannel>(serial, std::move(client));
        FakePhone& phone = streams->phones[serial];
        (live ? phone.channel : phone.on_reconnect) = channel;
        channels_[serial] = channel;
        peers_.insert_or_assign(serial, std::move(peer));
    }

    // The phone's channel drops (its stream stays).
    void drop_channel(const std::string& serial) { channels_.at(serial)->close(); }

    // Everything the phone received so far; closes its channel.
    core::awaitable<std::vector<std::string>> received(std::string serial) {
        channels_.at(serial)->close();
        std::string bytes;
        boost::system::error_code ec;
        co_await asio::async_read(peers_.at(serial), asio::dynamic_buffer(bytes),
                                  asio::redirect_error(core::use_awaitable, ec));
        co_return decode_messages(bytes);
    }

    std::vector<std::string> shell_commands() const {
        std::vector<std::string> out;
        for (const auto& call : adb->calls) out.push_back(call.serial + ": " + call.command);
        return out;
    }

private:
    core::Executor ex_;
    std::map<std::string, std::shared_ptr<ControlChannel>> channels_;
    std::map<std::string, tcp::socket> peers_;
};

}  // namespace tessaro::input::testing
