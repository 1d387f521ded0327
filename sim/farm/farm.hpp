// The simulated farm: creates the phones, puts each on its emulator port,
// keeps the adb server informed of phones it cannot find by its own scan,
// carries out the link faults (unplug/plug, reboot) the API asks for, and
// restarts a phone's adbd in TCP mode when "adb tcpip" asks for it.
//
// Threads: the farm itself (its phone list, the announcements, the API's
// calls) lives on the io_context it is given. Each phone lives on one of the
// farm's phone threads (or on that io_context when it has none): its state
// is touched only there, and the farm reaches it through on_phone().
#pragma once

#include "adb/adb_endpoint.hpp"
#include "farm/phone_thread.hpp"
#include "phone/phone.hpp"

#include <boost/asio/post.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace tessaro::sim {

class DevToolsBridge;

struct FarmOptions {
    int phones = 8;
    int base_port = 5555;
    std::filesystem::path state_dir;   // one folder per phone below it
    std::filesystem::path fixtures;    // optional overrides (profiles.json, UI dumps, pages)
    std::chrono::milliseconds reboot_delay{5000};
    boost::asio::ip::tcp::endpoint adb_server{boost::asio::ip::address_v4::loopback(), 5037};
    bool announce = true;              // tell the adb server about phones it has not found
    EncoderTraits encoder;             // every phone's, before its profile overrides
    // Phone threads the phones are spread over (phone i on thread i mod N);
    // 0 keeps every phone on the farm's own io_context.
    int threads = 0;
};

struct FarmPhone {
    PhoneThread* thread = nullptr;             // nullptr: the farm's own io_context
    boost::asio::any_io_executor executor;     // where everything below lives
    std::unique_ptr<Phone> phone;
    std::unique_ptr<adb::AdbEndpoint> endpoint;
    std::unique_ptr<DevToolsBridge> devtools;  // only while switched on
    bool unplugged = false;                    // by request; a reboot does not plug it back
    bool rebooting = false;
    // Set on the phone's thread when it comes back on the bus: the farm
    // announces it at once instead of after the retry time.
    std::atomic<bool> announce_now{false};
    std::chrono::steady_clock::time_point last_announce{};  // the farm's thread only
    FarmPhone();
    ~FarmPhone();
};

class Farm {
public:
    Farm(boost::asio::io_context& io, FarmOptions options);
    ~Farm();

    // Creates and plugs every phone; the error text when a port or folder failed.
    std::string start();
    // Unplugs everything and ends the phones' servers and browsers.
    void stop();
    // The members below that take a FarmPhone run on that phone's thread.

    const std::vector<std::unique_ptr<FarmPhone>>& phones() const { return phones_; }
    FarmPhone* find(std::string_view serial);
    const FarmOptions& options() const { return options_; }

    // Runs f() on the phone's thread and returns what it returns (or throws
    // what it throws), the caller waiting meanwhile; at once when the caller
    // is already there or the phone has no thread of its own. Called from
    // the farm's thread; phone threads never wait for it, so this cannot
    // deadlock.
    template <class F>
    auto on_phone(FarmPhone& p, F&& f) -> decltype(f()) {
        if (!p.thread || p.thread->running_here() || p.thread->stopped()) return f();
        std::packaged_task<decltype(f())()> task([&f] { return f(); });
        auto result = task.get_future();
        boost::asio::post(p.executor, [&task] { task(); });
        return result.get();
    }

    // A phone joining a running farm on the next emulator port, announced to
    // the adb server like the others. Fields of `overrides` as in
    // profiles.json; nullptr with `error` set when it cannot start.
    FarmPhone* add_phone(const nlohmann::json& overrides, std::string& error);

    void unplug(FarmPhone& p);
    std::string plug(FarmPhone& p);
    // The phone leaves the bus and comes back after the reboot delay.
    void reboot(FarmPhone& p);
    void kill_scrcpy(FarmPhone& p);
    // DevTools on localabstract:chrome_devtools_remote, forwarded to a headless Chromium.
    std::string set_devtools(FarmPhone& p, bool on);

    // Transport state for the inspection API (on the phone's thread).
    nlohmann::ordered_json link_json(FarmPhone& p);

private:
    std::string create_phone(PhoneProfile profile, std::uint16_t port);
    boost::asio::awaitable<void> announce_loop();
    boost::asio::awaitable<void> reboot_soon(FarmPhone& p);
    boost::asio::awaitable<void> reboot_later(FarmPhone& p);
    // adbd restarting after tcpip:PORT (port > 0) or usb: (0).
    boost::asio::awaitable<void> restart_adbd(FarmPhone& p, int port);

    boost::asio::io_context& io_;
    FarmOptions options_;
    // Before the phones: destroyed after them, so that a phone's sockets and
    // timers never outlive their io_context.
    std::vector<std::unique_ptr<PhoneThread>> threads_;
    std::vector<std::unique_ptr<FarmPhone>> phones_;
    std::atomic<bool> running_{false};
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
    boost::asio::steady_timer announce_timer_;
};

}  // namespace tessaro::sim
