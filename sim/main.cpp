// tessaro-sim: a farm of simulated Android phones that the real adb lists and
// drives like USB phones, with a loopback API for inspection and faults.
#include "api/http_server.hpp"
#include "api/inspection_api.hpp"
#include "farm/emulator_announcer.hpp"
#include "farm/farm.hpp"
#include "video/video_mode.hpp"

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

// Parses the options, then runs the farm and, if a port was given, its inspection API on one
// io_context until SIGINT or SIGTERM arrives. Usage errors are caught before a state folder is
// made or a phone started. The farm starts first, the API listens next, and the ready line is
// printed once both have succeeded. Shutdown goes the other way: the signal handler stops both, a
// short timer ends the loop, and a temporary state folder is deleted last. The exit status is 2
// for bad usage, 1 for a failed setup or start, and 0 otherwise.
int main(int argc, char** argv) {
    using namespace tessaro::sim;

    CLI::App app{"tessaro-sim: a farm of simulated Android phones for adb"};
    int phones = 8;
    int base_port = 5555;
    // Stays -1 unless the option is given, which means no API at all; 0 can't serve for that
    // because it asks for a free port.
    int api_port = -1;
    std::string state_dir, fixtures;
    double reboot_delay = 5.0;
    int adb_port = 0;
    int threads = -1;
    bool no_announce = false, replay = false, sei = false;
    EncoderTraits encoder;
    app.add_option("--phones", phones, "number of phones")->check(CLI::Range(1, 1000));
    app.add_option("--base-port", base_port, "emulator port of the first phone (odd; each next phone +2)")
        ->check(CLI::Range(1025, 65000));
    app.add_option("--api-port", api_port, "inspection API on 127.0.0.1 (0 = a free port)")->check(CLI::Range(0, 65535));
    app.add_option("--state-dir", state_dir, "folder for the phones' files and settings (default: a temporary one)");
    app.add_option("--fixtures", fixtures, "folder with profiles.json and each phone's UI dump and DevTools page: <serial>.xml, else phone-<n>.xml (n-th phone), else default.xml; the same for .html")
        ->check(CLI::ExistingDirectory);
    app.add_option("--reboot-delay", reboot_delay, "seconds a rebooting phone stays away")->check(CLI::Range(0.0, 3600.0));
    app.add_option("--adb-port", adb_port, "adb server port for announcements (default: ADB_SERVER_SOCKET, "
                                           "ANDROID_ADB_SERVER_PORT or 5037)")
        ->check(CLI::Range(1, 65535));
    app.add_option("--threads", threads,
                   "threads the phones are spread over, each phone on one (default: half the cores, at most 8)")
        ->check(CLI::Range(1, 64));
    app.add_flag("--no-announce", no_announce, "never tell the adb server about phones");
    app.add_flag("--video-replay", replay, "encode the video once and replay it (benchmarks)");
    app.add_flag("--send-time-sei", sei, "stamp each access unit's send time into an SEI unit");
    app.add_option("--keyframe-interval", encoder.keyframe_interval_s,
                   "seconds between two IDR pictures of every phone's video (default 10, like the real server)")
        ->check(CLI::Range(MIN_KEYFRAME_INTERVAL_S, MAX_KEYFRAME_INTERVAL_S));
    app.add_flag("--aud-before-idr", encoder.access_unit_delimiters,
                 "start every access unit with an access unit delimiter (NAL type 9), as some encoders do");
    app.add_flag("--sei-before-idr", encoder.sei_before_idr,
                 "put an SEI unit (NAL type 6) between the parameter sets and each IDR");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int code = app.exit(e);
        // The help request also arrives as a ParseError, with exit code 0. The parser's various
        // failure codes are folded into 2.
        return e.get_exit_code() == 0 ? 0 : (code == 0 ? 0 : 2);
    }
    // Ports go up in steps of two, so the last phone sits at base_port + 2 * (phones - 1). Eight
    // phones from 5555 end at 5569, while 1000 phones from 65000 would reach 66998 and are
    // refused.
    if (base_port + 2 * (phones - 1) > 65535) {
        fmt::print(stderr, "tessaro-sim: {} phones from port {} do not fit below 65536\n", phones, base_port);
        return 2;
    }

    // A host that hangs up mid-write must not end the farm.
    std::signal(SIGPIPE, SIG_IGN);
    set_video_replay_mode(replay);
    set_video_send_time_sei(sei);

    bool temporary_state = state_dir.empty();
    if (temporary_state) {
        std::string pattern = (fs::temp_directory_path() / "tessaro-sim-XXXXXX").string();
        // mkdtemp replaces the X characters inside the string itself, so afterwards pattern holds
        // the name of the folder it made.
        if (!::mkdtemp(pattern.data())) {
            fmt::print(stderr, "tessaro-sim: cannot create a temporary state folder\n");
            return 1;
        }
        state_dir = pattern;
    }

    // Declared outside the block below so that it outlives the farm and the API server, which both
    // work on it.
    boost::asio::io_context io;
    FarmOptions options;
    options.phones = phones;
    options.base_port = base_port;
    options.state_dir = state_dir;
    options.fixtures = fixtures;
    // Converted by way of milliseconds to keep fractions of a second: 2.5 becomes 2500.
    options.reboot_delay = std::chrono::milliseconds(static_cast<long long>(reboot_delay * 1000));
    options.adb_server = adb_server_endpoint(std::getenv("ADB_SERVER_SOCKET"), std::getenv("ANDROID_ADB_SERVER_PORT"));
    // Zero means the option was not given, as its range starts at 1. A given port replaces the one
    // derived from the environment.
    if (adb_port) options.adb_server.port(static_cast<unsigned short>(adb_port));
    options.announce = !no_announce;
    options.encoder = encoder;
    // Each real phone applies its input on its own device: one busy phone
    // must not hold up the others' sockets.
    if (threads < 0) threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency() / 2, 1u, 8u));
    // A thread without a phone would have nothing to do, so there are never more threads than
    // phones.
    options.threads = std::min(threads, phones);

    int status = 0;
    {
        Farm farm(io, options);
        // The handler keeps a reference to the farm. Declaring the server after the farm means it
        // is destroyed first.
        HttpServer api(io.get_executor(), [&farm](const HttpRequest& r) { return handle_inspection_request(farm, r); });
        std::string error = farm.start();
        if (error.empty() && api_port >= 0) error = api.listen(static_cast<std::uint16_t>(api_port));
        if (!error.empty()) {
            fmt::print(stderr, "tessaro-sim: {}\n", error);
            status = 1;
        } else {
            for (const auto& p : farm.phones()) {
                const auto& prof = p->phone->profile;
                fmt::print("{} {} {}x{} port {}\n", prof.serial, prof.model, prof.width, prof.height,
                           p->endpoint->port());
            }
            auto api_text = api_port >= 0 ? fmt::format(", api http://127.0.0.1:{}", api.port()) : std::string();
            fmt::print("tessaro-sim ready: {} phones{}\n", farm.phones().size(), api_text);
            // Output to a pipe is usually buffered in blocks, so without the flush a program
            // waiting for the ready line might not see it while the loop runs.
            std::fflush(stdout);

            boost::asio::signal_set signals(io, SIGINT, SIGTERM);
            boost::asio::steady_timer drain(io);
            // The handlers capture locals by reference, which holds because io.run() below blocks
            // within the same scope.
            signals.async_wait([&](const boost::system::error_code&, int) {
                farm.stop();
                api.stop();
                // Give the closed sockets and servers a moment to unwind their coroutines.
                drain.expires_after(std::chrono::milliseconds(300));
                drain.async_wait([&](const boost::system::error_code&) { io.stop(); });
            });
            io.run();
        }
        // Also reached when the start failed, where no signal handler has run; after a signal
        // these are second calls.
        farm.stop();
        api.stop();
    }
    if (temporary_state) {
        // The farm and the server are gone by now, so nothing of theirs still uses the folder. The
        // error code keeps a failed removal from throwing, and the exit status stays as it was.
        std::error_code ec;
        fs::remove_all(state_dir, ec);
    }
    return status;
}
