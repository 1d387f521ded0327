// The simulated farm: creates the phones, puts each on its emulator port,
// keeps the adb server informed of phones it cannot find by its own scan,
// and carries out the link faults (unplug/plug, reboot) the API asks for.
#pragma once

#include "adb/adb_endpoint.hpp"
#include "phone/phone.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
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
};

struct FarmPhone {
    std::unique_ptr<Phone> phone;
    std::unique_ptr<adb::AdbEndpoint> endpoint;
    std::unique_ptr<DevToolsBridge> devtools;  // only while switched on
    bool unplugged = false;                    // by request; a reboot does not plug it back
    bool rebooting = false;
    std::chrono::steady_clock::time_point last_announce{};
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

    const std::vector<std::unique_ptr<FarmPhone>>& phones() const { return phones_; }
    FarmPhone* find(std::string_view serial);
    const FarmOptions& options() const { return options_; }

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

    // Transport state for the inspection API.
    nlohmann::ordered_json link_json(FarmPhone& p);

private:
    std::string create_phone(PhoneProfile profile, std::uint16_t port);
    boost::asio::awaitable<void> announce_loop();
    boost::asio::awaitable<void> reboot_soon(FarmPhone& p);
    boost::asio::awaitable<void> reboot_later(FarmPhone& p);

    boost::asio::io_context& io_;
    FarmOptions options_;
    std::vector<std::unique_ptr<FarmPhone>> phones_;
    bool running_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    boost::asio::steady_timer announce_timer_;
};

}  // namespace tessaro::sim
