// The outside world of a stream session: the local server file, the adb
// commands it runs and the adb child that runs the server on the phone.
// The real one goes through the AdbManager's locks and adb executable; unit
// tests put a scripted one in its place.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "core/asio.hpp"
#include "core/timing.hpp"

namespace tessaro::devices {
class AdbManager;
}
namespace tessaro::config {
struct AppSettings;
}

namespace tessaro::streaming {

// One adb command's outcome: the trimmed standard output on success, else
// the failure text ("timeout ADB", the output, or "errore ADB").
struct AdbExecResult {
    bool ok = false;
    std::string out;
    std::string error;
};

// The long-running child that runs the server; its standard output and
// error come line by line.
class ServerProcess {
public:
    virtual ~ServerProcess() = default;
    // The next line without its break; absent at the end of the output.
    virtual core::awaitable<std::optional<std::string>> read_line() = 0;
    virtual bool running() const = 0;
    // Ends the child (its whole tree).
    virtual void terminate() = 0;
    // Waits for the child's end. Cancellable.
    virtual core::awaitable<void> wait() = 0;
};

struct ServerStart {
    std::shared_ptr<ServerProcess> process;  // null when it could not be started
    std::string error;
};

class StreamBackend {
public:
    virtual ~StreamBackend() = default;
    // The scrcpy-server file to push, or absent when there is none.
    virtual std::optional<std::filesystem::path> local_server_file() = 0;
    // The file to push to this phone: absent also when the only file is the
    // build's stand-in and the phone may be a real one.
    virtual std::optional<std::filesystem::path> server_file_for(const std::string& serial) {
        (void)serial;
        return local_server_file();
    }
    // Tells the user where the missing server file belongs.
    virtual void report_missing_server(const std::string& serial) { (void)serial; }
    // `adb <server args> -s <serial> <args…>` in the phone's "shell" queue, as one of the farm's adb children.
    virtual core::awaitable<AdbExecResult> adb_exec(std::string serial, std::vector<std::string> args,
                                                    double timeout_s) = 0;
    // "get-state" answers "device" within 8 s, the same way.
    virtual core::awaitable<bool> is_device_online(std::string serial) = 0;
    // `adb <server args> -s <serial> shell <command>`, output piped, no lock.
    virtual core::awaitable<ServerStart> start_server(std::string serial, std::string command) = 0;
    // A phone of another PC's adb server: its sockets are opened over that
    // server's own connection (host:transport, then localabstract:NAME), so
    // only the server's port (or its ssh tunnel) has to be reachable and no
    // forward is made. False for the local server's phones.
    virtual bool sockets_through_server(const std::string& serial) {
        (void)serial;
        return false;
    }
    // The stream to the phone's local socket NAME; throws with the reason.
    virtual core::awaitable<std::shared_ptr<boost::asio::ip::tcp::socket>> open_phone_socket(
        std::string serial, std::string name, core::duration limit) {
        (void)serial;
        (void)name;
        (void)limit;
        throw std::runtime_error("socket del telefono non disponibile");
    }
};

// The file `tools/scrcpy-server` under the resource folder of a packaged
// program, else under the installation root; a developer build also finds
// the stand-in its build placed beside the executable.
std::optional<std::filesystem::path> find_local_server_file();

// The folder where the user puts the real server file.
std::filesystem::path server_file_folder();

// True for the build's stand-in: a marked text file that only the simulated
// phones run (they bring their own server); a real phone cannot load it.
bool is_server_stand_in(const std::filesystem::path& file);

// The first bytes of the stand-in.
inline constexpr std::string_view SERVER_STAND_IN_MARK = "TESSARO-SIM-SCRCPY-SERVER";

// Phones that may get the stand-in: the simulated farm's phones are all
// emulator-N; USB and network phones are always real.
bool may_take_server_stand_in(const std::string& serial);

// What this phone gets of the file found: nothing when it is the stand-in and
// the phone may be a real one.
std::optional<std::filesystem::path> server_file_for_phone(std::optional<std::filesystem::path> found,
                                                           const std::string& serial);

// What the user reads when a phone has no server file it can run.
std::string missing_server_advice();
std::string missing_server_card_text();

// The real backend. Both references must outlive it.
class AdbStreamBackend : public StreamBackend {
public:
    AdbStreamBackend(devices::AdbManager& adb, const config::AppSettings& settings);

    std::optional<std::filesystem::path> local_server_file() override;
    std::optional<std::filesystem::path> server_file_for(const std::string& serial) override;
    void report_missing_server(const std::string& serial) override;
    core::awaitable<AdbExecResult> adb_exec(std::string serial, std::vector<std::string> args,
                                            double timeout_s) override;
    core::awaitable<bool> is_device_online(std::string serial) override;
    core::awaitable<ServerStart> start_server(std::string serial, std::string command) override;
    bool sockets_through_server(const std::string& serial) override;
    core::awaitable<std::shared_ptr<boost::asio::ip::tcp::socket>> open_phone_socket(
        std::string serial, std::string name, core::duration limit) override;

private:
    core::awaitable<std::vector<std::string>> command_prefix(std::string serial);

    devices::AdbManager& adb_;
    const config::AppSettings& settings_;
    std::set<std::string> on_stand_in_;  // serials last given the stand-in
};

}  // namespace tessaro::streaming
