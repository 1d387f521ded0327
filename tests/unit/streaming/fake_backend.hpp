// A scripted adb and scrcpy server for stream-session tests: adb commands
// are recorded and answered, a forward opens a real loopback listener that
// plays the server's video and control sockets, and the server child is a
// line source the test writes to. Like adb's forward once the server has
// taken its two sockets, the listener still accepts connections and closes
// them at once: nobody listens on the phone's side any more.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/event.hpp"
#include "core/task.hpp"
#include "core/timing.hpp"
#include "logging/log_manager.hpp"
#include "run_loop.hpp"
#include "streaming/device_stream_backend.hpp"

// Coroutine forms of gtest's ASSERT_* (which return, as a coroutine cannot).
#define CO_ASSERT_TRUE(cond) CO_ASSERT(cond)
#define CO_ASSERT_EQ(a, b) CO_ASSERT_TRUE((a) == (b))
#define CO_ASSERT_NE(a, b) CO_ASSERT_TRUE((a) != (b))
#define CO_ASSERT_GE(a, b) CO_ASSERT_TRUE((a) >= (b))

namespace tessaro::streaming::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using test_support::wait_until;

class FakeServer : public ServerProcess {
public:
    explicit FakeServer(core::Executor ex) : changed_(ex) {}

    void say(std::string line) {
        lines_.push_back(std::move(line));
        changed_.set();
    }
    // The child ends on its own.
    void exit() {
        ended_ = true;
        changed_.set();
    }
    bool terminated() const { return terminated_; }

    core::awaitable<std::optional<std::string>> read_line() override {
        for (;;) {
            if (!lines_.empty()) {
                std::string line = std::move(lines_.front());
                lines_.pop_front();
                co_return line;
            }
            if (ended_) co_return std::nullopt;
            changed_.clear();
            co_await changed_.wait();
        }
    }
    bool running() const override { return !ended_; }
    void terminate() override {
        terminated_ = true;
        exit();
    }
    core::awaitable<void> wait() override {
        for (;;) {
            if (ended_) break;
            changed_.clear();
            co_await changed_.wait();
        }
        // Reaping an ended child takes a moment; a stop() meanwhile lets the
        // session's own clean-up run.
        co_await core::sleep(std::chrono::milliseconds(5));
    }

private:
    std::deque<std::string> lines_;
    bool ended_ = false;
    bool terminated_ = false;
    core::AsyncEvent changed_;
};

class FakeBackend : public StreamBackend {
public:
    explicit FakeBackend(core::Executor ex) : ex_(ex), never_(ex) {}
    ~FakeBackend() override {
        for (auto& [port, forward] : forwards_) forward->shut();
    }

    // --- the script ---------------------------------------------------------
    std::optional<std::filesystem::path> server_file = std::filesystem::path("/fake/tools/scrcpy-server");
    bool online = true;
    // is_device_online never answers: the session stays parked before its
    // first attempt until it is stopped.
    bool hang_online = false;
    // Answers an adb command; default: success with empty output.
    std::function<AdbExecResult(const std::vector<std::string>&)> answer;
    // Runs when a server child starts; default: the readiness line.
    std::function<void(FakeServer&)> on_server_start = [](FakeServer& s) {
        s.say("[server] INFO: Device: [Sim] Sim Phone (Android 14)");
    };
    // Runs when the control socket of the newest server is accepted.
    std::function<void(FakeServer&)> on_control_connected;
    // Written on every video connection; kept open afterwards unless told.
    std::string video_bytes;
    bool close_video_after_write = false;
    core::duration command_time = 20ms;

    // --- what happened -----------------------------------------------------
    std::vector<std::string> adb_log;  // each command's arguments joined by blanks
    std::vector<std::string> server_commands;
    std::vector<std::shared_ptr<FakeServer>> servers;
    std::vector<int> removed_ports;
    int online_checks = 0;

    bool ran(const std::string& command) const {
        return std::find(adb_log.begin(), adb_log.end(), command) != adb_log.end();
    }
    std::size_t count_of(const std::string& prefix) const {
        std::size_t n = 0;
        for (const auto& c : adb_log) n += c.rfind(prefix, 0) == 0;
        return n;
    }
    bool forward_open(int port) const { return forwards_.contains(port); }
    // Connections that reached a forward after its server took its sockets.
    int late_connections = 0;

    // The newest server closes its control socket while its video goes on,
    // after sending `device_message` (a clipboard message, say) when given.
    core::awaitable<void> drop_control(std::string device_message = {}) {
        auto forward = newest_forward();
        if (!forward || !forward->control) co_return;
        if (!device_message.empty())
            co_await asio::async_write(*forward->control, asio::buffer(device_message), core::use_awaitable);
        boost::system::error_code ec;
        forward->control->shutdown(tcp::socket::shutdown_both, ec);
        forward->control->close(ec);
    }
    // The newest server ends: adb closes both of its connections, the
    // control one first.
    void end_connections() {
        auto forward = newest_forward();
        if (!forward) return;
        boost::system::error_code ec;
        for (auto& socket : {forward->control, forward->video}) {
            if (!socket) continue;
            socket->shutdown(tcp::socket::shutdown_both, ec);
            socket->close(ec);
        }
    }

    // --- StreamBackend -----------------------------------------------------
    std::optional<std::filesystem::path> local_server_file() override { return server_file; }

    core::awaitable<AdbExecResult> adb_exec(std::string, std::vector<std::string> args, double) override {
        adb_log.push_back(fmt::format("{}", fmt::join(args, " ")));
        // Like a real adb child, a command takes a moment and dies with its
        // caller when that is cancelled.
        co_await core::sleep(command_time);
        AdbExecResult result{true, {}, {}};
        if (answer) result = answer(args);
        if (!result.ok) co_return result;
        const bool forward = args.size() == 3 && args[0] == "forward";
        if (forward && args[1] != "--remove") {
            const int port = std::stoi(args[1].substr(4));
            if (!open_forward(port)) co_return AdbExecResult{false, {}, "cannot bind"};
        }
        if (forward && args[1] == "--remove") {
            const int port = std::stoi(args[2].substr(4));
            removed_ports.push_back(port);
            if (auto it = forwards_.find(port); it != forwards_.end()) {
                it->second->shut();
                forwards_.erase(it);
            }
        }
        co_return result;
    }

    core::awaitable<bool> is_device_online(std::string) override {
        ++online_checks;
        if (hang_online) co_await never_.wait();
        co_return online;
    }

    core::awaitable<ServerStart> start_server(std::string, std::string command) override {
        server_commands.push_back(command);
        auto server = std::make_shared<FakeServer>(ex_);
        servers.push_back(server);
        if (on_server_start) on_server_start(*server);
        co_return ServerStart{server, {}};
    }

private:
    struct Forward {
        explicit Forward(core::Executor ex) : acceptor(ex) {}
        tcp::acceptor acceptor;
        std::vector<std::shared_ptr<tcp::socket>> sockets;
        std::shared_ptr<tcp::socket> video;
        std::shared_ptr<tcp::socket> control;
        core::Task task;
        void shut() {
            task.cancel();
            boost::system::error_code ec;
            acceptor.close(ec);
            for (auto& s : sockets) s->close(ec);
        }
    };

    bool open_forward(int port) {
        auto forward = std::make_shared<Forward>(ex_);
        boost::system::error_code ec;
        const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
        forward->acceptor.open(endpoint.protocol(), ec);
        if (!ec) forward->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) forward->acceptor.bind(endpoint, ec);
        if (!ec) forward->acceptor.listen(8, ec);
        if (ec) return false;
        forwards_[port] = forward;
        newest_ = forward;
        std::weak_ptr<Forward> weak = forward;
        forward->task = core::Task::spawn(ex_, [this, weak]() -> core::awaitable<void> { co_await serve(weak); });
        return true;
    }

    core::awaitable<void> serve(std::weak_ptr<Forward> weak) {
        auto forward = weak.lock();
        if (!forward) co_return;
        auto video = std::make_shared<tcp::socket>(ex_);
        co_await forward->acceptor.async_accept(*video, core::use_awaitable);
        forward->sockets.push_back(video);
        forward->video = video;
        if (!video_bytes.empty()) {
            const std::string bytes = video_bytes;
            co_await asio::async_write(*video, asio::buffer(bytes), core::use_awaitable);
        }
        if (close_video_after_write) {
            boost::system::error_code ec;
            video->shutdown(tcp::socket::shutdown_send, ec);
        }
        auto control = std::make_shared<tcp::socket>(ex_);
        co_await forward->acceptor.async_accept(*control, core::use_awaitable);
        forward->sockets.push_back(control);
        forward->control = control;
        if (on_control_connected && !servers.empty()) on_control_connected(*servers.back());
        for (;;) {
            tcp::socket late(ex_);
            co_await forward->acceptor.async_accept(late, core::use_awaitable);
            ++late_connections;
            boost::system::error_code ec;
            late.close(ec);
        }
    }

    std::shared_ptr<Forward> newest_forward() const {
        auto forward = newest_.lock();
        return forward;
    }

    core::Executor ex_;
    core::AsyncEvent never_;
    std::map<int, std::shared_ptr<Forward>> forwards_;
    std::weak_ptr<Forward> newest_;
};

// Runs `body` on a fresh loop until it ends, then lets what it left behind
// settle; rethrows what escaped it.
inline void run_loop(std::function<core::awaitable<void>(core::Executor)> body) {
    asio::io_context io;
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr e) {
        error = e;
        done = true;
    });
    while (!done && io.run_one() > 0) {
    }
    io.restart();
    io.run_for(100ms);
    if (error) std::rethrow_exception(error);
}

// A serial no earlier test used: the stream registries are process-wide.
inline std::string fresh_serial(const std::string& base) {
    static int counter = 0;
    return fmt::format("{}-{}", base, ++counter);
}

// The messages logged for `serial`, oldest first.
inline std::vector<std::string> messages_for(const std::string& serial) {
    std::vector<std::string> out;
    const auto history = logs().history(0);
    for (const auto& entry : history) {
        if (entry.value("serial", std::string()) == serial) out.push_back(entry.value("message", std::string()));
    }
    return out;
}

inline bool logged(const std::string& serial, const std::string& message) {
    const auto all = messages_for(serial);
    return std::find(all.begin(), all.end(), message) != all.end();
}

}  // namespace tessaro::streaming::testing
