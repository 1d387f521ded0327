// Farm assembly, announcements and link faults.
#include "farm/farm.hpp"

#include "devtools/devtools_bridge.hpp"
#include "farm/emulator_announcer.hpp"
#include "farm/phone_profiles.hpp"
#include "scrcpy/scrcpy_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <cstdio>

namespace tessaro::sim {

namespace asio = boost::asio;

namespace {

// How long a phone without any adb connection waits before it announces
// itself again; the server connects within a second of an announcement.
constexpr auto ANNOUNCE_RETRY = std::chrono::seconds(3);
// Also the longest pause before the loop notices announce_now, which is set on a phone's thread
// without waking the timer.
constexpr auto ANNOUNCE_TICK = std::chrono::milliseconds(500);
constexpr auto REBOOT_GRACE = std::chrono::milliseconds(300);

}  // namespace

// Defined here because the header only declares DevToolsBridge, and the unique_ptr to it needs the
// complete type to be destroyed.
FarmPhone::FarmPhone() = default;
FarmPhone::~FarmPhone() = default;

Farm::Farm(asio::io_context& io, FarmOptions options)
    : io_(io), options_(std::move(options)), announce_timer_(io) {
    for (int i = 0; i < options_.threads; ++i) threads_.push_back(std::make_unique<PhoneThread>());
}

// stop() has to come before the threads are stopped, because it unplugs each phone on that phone's
// own running thread.
Farm::~Farm() {
    *alive_ = false;
    stop();
    // From here on nothing runs on the phone threads, so the phones go on this one.
    for (auto& t : threads_) t->stop();
}

std::string Farm::start() {
    auto profiles = default_profiles(options_.phones, options_.base_port);
    // Set before the fixtures are applied, so that a phone's own settings there can still override
    // the farm-wide encoder.
    for (auto& profile : profiles) profile.encoder = options_.encoder;
    if (auto error = apply_fixtures(profiles, options_.fixtures); !error.empty()) return error;
    std::error_code ec;
    std::filesystem::create_directories(options_.state_dir, ec);
    if (ec) return fmt::format("{}: {}", options_.state_dir.string(), ec.message());

    for (std::size_t i = 0; i < profiles.size(); ++i) {
        // Emulator ports go in steps of two, adb taking the odd one and the console the even one
        // below it. With base port 5555, phone 0 gets 5555 and phone 3 gets 5561.
        auto port = static_cast<std::uint16_t>(options_.base_port + 2 * static_cast<int>(i));
        if (auto error = create_phone(std::move(profiles[i]), port); !error.empty()) return error;
    }
    // Must be set before the announce loop is spawned, since the loop ends as soon as it finds it
    // false.
    running_ = true;
    if (options_.announce) asio::co_spawn(io_, announce_loop(), asio::detached);
    return {};
}

std::string Farm::create_phone(PhoneProfile profile, std::uint16_t port) {
    auto fp = std::make_unique<FarmPhone>();
    if (!threads_.empty()) fp->thread = threads_[phones_.size() % threads_.size()].get();
    fp->executor = fp->thread ? fp->thread->executor() : io_.get_executor();
    auto serial = profile.serial;
    fp->phone = std::make_unique<Phone>(std::move(profile), options_.state_dir / serial);
    install_scrcpy(*fp->phone);
    FarmPhone* raw = fp.get();
    auto alive = alive_;
    // Called on the phone's thread, by the shell's `reboot`.
    fp->phone->on_reboot = [this, raw, alive] {
        if (*alive) asio::co_spawn(raw->executor, reboot_soon(*raw), asio::detached);
    };
    fp->endpoint = std::make_unique<adb::AdbEndpoint>(fp->executor, *fp->phone, port);
    // Its Wi-Fi address: a loopback address named after its adb port, so
    // that every phone of every farm on this machine has its own and all of
    // them can listen on 5555 there.
    fp->phone->wlan_ip = fmt::format("127.1.{}.{}", port >> 8, port & 0xff);
    fp->phone->on_adb_mode = [this, raw, alive](int tcp_port) {
        if (*alive) asio::co_spawn(raw->executor, restart_adbd(*raw, tcp_port), asio::detached);
    };
    // Nothing runs on the phone's thread for it yet: what was built here is
    // handed over with this first call there.
    auto error = on_phone(*fp, [&fp] { return fp->endpoint->plug(); });
    if (!error.empty()) return error;
    phones_.push_back(std::move(fp));
    return {};
}

FarmPhone* Farm::add_phone(const nlohmann::json& overrides, std::string& error) {
    int index = static_cast<int>(phones_.size());
    int port = options_.base_port + 2 * index;
    // Checked before the cast to 16 bits, which would wrap around. With base port 5555 the last
    // usable index is 29990, on port 65535.
    if (port > 65535) {
        error = "no emulator port left";
        return nullptr;
    }
    // Builds the defaults for one phone more than there are and keeps the last, so an added phone
    // gets the same defaults as if the farm had started with it.
    auto profile = default_profiles(index + 1, options_.base_port).back();
    profile.encoder = options_.encoder;
    error = apply_profile_overrides(profile, overrides);
    if (error.empty()) error = create_phone(std::move(profile), static_cast<std::uint16_t>(port));
    return error.empty() ? phones_.back().get() : nullptr;
}

void Farm::stop() {
    if (!running_.exchange(false)) return;
    announce_timer_.cancel();
    for (auto& fp : phones_) {
        on_phone(*fp, [this, &fp] {
            fp->devtools.reset();
            kill_scrcpy(*fp);
            fp->endpoint->unplug();
            fp->endpoint->stop_tcp();
        });
    }
}

FarmPhone* Farm::find(std::string_view serial) {
    for (auto& fp : phones_)
        if (fp->phone->profile.serial == serial) return fp.get();
    return nullptr;
}

void Farm::unplug(FarmPhone& p) {
    // Remembered so that a reboot already under way does not put the phone back when it ends.
    p.unplugged = true;
    kill_scrcpy(p);
    p.endpoint->unplug();
}

std::string Farm::plug(FarmPhone& p) {
    // Cleared before the reboot test: reboot_later reads this flag, so plugging during a reboot
    // takes effect at its end.
    p.unplugged = false;
    if (p.rebooting) return {};  // it comes back when the reboot ends
    auto error = p.endpoint->plug();
    // Announce at once: past the server's retry window nothing else finds it.
    p.announce_now = true;
    return error;
}

void Farm::kill_scrcpy(FarmPhone& p) {
    // kill() unregisters the server from the map.
    auto servers = p.phone->scrcpy_servers;
    for (auto& [scid, handle] : servers)
        if (handle.kill) handle.kill();
    // Drops the entries that had no kill function and so did not remove themselves.
    p.phone->scrcpy_servers.clear();
}

void Farm::reboot(FarmPhone& p) {
    if (p.rebooting || !running_) return;
    p.rebooting = true;
    kill_scrcpy(p);
    p.devtools.reset();
    p.phone->localabstract.erase("chrome_devtools_remote");
    p.endpoint->unplug();
    // adbd comes back in USB mode, as on a phone whose TCP port is not persisted.
    p.endpoint->stop_tcp();
    asio::co_spawn(p.executor, reboot_later(p), asio::detached);
}

asio::awaitable<void> Farm::reboot_soon(FarmPhone& p) {
    // Let the command that asked for it answer (`adb shell reboot` exits 0)
    // before the phone drops off the bus.
    auto alive = alive_;
    asio::steady_timer wait(p.executor, REBOOT_GRACE);
    boost::system::error_code ec;
    co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // The farm may be gone after the wait; the copied flag is tested before this or the phone is
    // used.
    if (*alive) reboot(p);
}

asio::awaitable<void> Farm::reboot_later(FarmPhone& p) {
    auto alive = alive_;
    asio::steady_timer wait(p.executor, options_.reboot_delay);
    boost::system::error_code ec;
    co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // The flag comes first because running_ is itself a member of the farm.
    if (!*alive || !running_) co_return;
    p.phone->reset_after_reboot();
    p.rebooting = false;
    // A phone unplugged meanwhile stays off the bus, but rebooting is already cleared, so a later
    // plug() works normally.
    if (!p.unplugged) {
        p.endpoint->plug();
        p.announce_now = true;
    }
}

asio::awaitable<void> Farm::restart_adbd(FarmPhone& p, int port) {
    // Like reboot_soon: the answer reaches the host before adbd goes.
    auto alive = alive_;
    asio::steady_timer wait(p.executor, REBOOT_GRACE);
    boost::system::error_code ec;
    co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!*alive || !running_ || p.rebooting) co_return;
    kill_scrcpy(p);
    p.endpoint->drop_all_connections();
    if (port > 0) {
        auto error = p.endpoint->listen_tcp(p.phone->wlan_address(), static_cast<std::uint16_t>(port));
        if (!error.empty()) fmt::print(stderr, "tessaro-sim: {}: tcpip {}: {}\n", p.phone->profile.serial, port, error);
    } else {
        p.endpoint->stop_tcp();
    }
    // Back on USB at once, not after the retry time.
    p.announce_now = true;
}

std::string Farm::set_devtools(FarmPhone& p, bool on) {
    if (!on) {
        // The handler goes before the bridge because it points to it without owning it.
        p.phone->localabstract.erase("chrome_devtools_remote");
        p.devtools.reset();
        return {};
    }
    if (p.devtools) return {};
    auto bridge = std::make_unique<DevToolsBridge>(p.executor, *p.phone, options_.fixtures);
    // On failure the bridge is destroyed on return, which cleans up its folder, and no handler has
    // been registered yet.
    if (auto error = bridge->start(); !error.empty()) return error;
    DevToolsBridge* raw = bridge.get();
    // The raw pointer stays good after the move below, which passes on ownership without moving
    // the bridge itself.
    p.phone->localabstract["chrome_devtools_remote"] = [raw](std::shared_ptr<SimStream> stream) {
        raw->accept(std::move(stream));
    };
    p.devtools = std::move(bridge);
    return {};
}

nlohmann::ordered_json Farm::link_json(FarmPhone& p) {
    return {
        {"port", p.endpoint->port()},
        {"link", p.rebooting ? std::string("rebooting") : p.endpoint->link_state()},
        {"connections", p.endpoint->connection_count()},
        {"online", p.endpoint->online()},
        {"devtools", p.devtools != nullptr},
        {"tcp", p.endpoint->tcp_address()},
    };
}

// Runs on the farm's io_context and offers each waiting phone to the adb server, one after the
// other, then sleeps for a tick.
asio::awaitable<void> Farm::announce_loop() {
    auto alive = alive_;
    while (*alive && running_) {
        auto now = std::chrono::steady_clock::now();
        for (auto& fp : phones_) {
            // Tested again for each phone because the farm may have been stopped or destroyed
            // during the previous announcement's co_await.
            if (!*alive || !running_) co_return;
            struct Link {
                bool waiting;  // on the bus, and no adb server holds it
                std::uint16_t port;
            };
            // The endpoint may only be read on its phone's thread, so the two values needed are
            // copied out as a plain struct.
            const Link link = on_phone(*fp, [&fp] {
                return Link{fp->endpoint->plugged() && fp->endpoint->connection_count() == 0, fp->endpoint->port()};
            });
            if (!link.waiting) continue;
            // A phone announced at 0 s and still unconnected is offered again on the first tick at
            // or after 3 s; announce_now skips that wait.
            if (!fp->announce_now && now - fp->last_announce < ANNOUNCE_RETRY) continue;
            fp->announce_now = false;
            fp->last_announce = now;
            // No server there: try again on the next tick.
            bool heard = co_await announce_emulator(io_.get_executor(), options_.adb_server, link.port);
            if (!heard) break;
        }
        announce_timer_.expires_after(ANNOUNCE_TICK);
        boost::system::error_code ec;
        // stop() cancels this timer, so the wait ends early and the loop condition is tested at
        // once.
        co_await announce_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

}  // namespace tessaro::sim
