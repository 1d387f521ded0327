// adb children of a stream session. The server child is never under the adb
// lock: it runs for the whole attempt and would block every other command.
#include "streaming/device_stream_backend.hpp"

#include <chrono>
#include <fstream>
#include <system_error>

#include "config/settings.hpp"
#include "core/process.hpp"
#include "devices/adb_manager.hpp"
#include "devices/adb_server_client.hpp"
#include "devices/device_state.hpp"
#include "logging/log_manager.hpp"
#include "platform/adb_discovery_platform.hpp"
#include "platform/paths.hpp"

namespace tessaro::streaming {

namespace {

// Converts to UTF-8 first, then cuts spaces, tabs and line breaks from both ends, so "device\r\n"
// becomes "device" and can be compared exactly. Text made only of such characters gives an empty
// string, which adb_exec relies on when it looks for a failure text.
std::string trimmed(std::string_view bytes) {
    std::string text = core::to_utf8_text(bytes);
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// The error_code overload keeps a missing or unreadable path from throwing; it simply counts as no
// file.
bool is_file(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec);
}

class LineServerProcess : public ServerProcess {
public:
    LineServerProcess(std::shared_ptr<core::LineProcess> child, bool stand_in)
        : child_(std::move(child)), stand_in_(stand_in) {}
    // Dropping the last reference ends the child, so a session that forgets its server does not
    // leave adb running.
    ~LineServerProcess() override { child_->terminate(); }

    // An absent line, the end of the output, is tested for before the search and passes through
    // unchanged.
    core::awaitable<std::optional<std::string>> read_line() override {
        auto line = co_await child_->read_line();
        // A phone that cannot load the stand-in (an emulator that is not one
        // of the simulated phones) says why in the stream's error.
        if (stand_in_ && line && line->find("ClassNotFoundException") != std::string::npos)
            line = "ERROR: " + missing_server_advice();
        co_return line;
    }
    bool running() const override { return child_->running(); }
    void terminate() override { child_->terminate(); }
    core::awaitable<void> wait() override { co_await child_->wait(); }

private:
    std::shared_ptr<core::LineProcess> child_;
    bool stand_in_;
};

}  // namespace

std::optional<std::filesystem::path> find_local_server_file() {
    const auto in_resources = platform::resource_dir() / "tools" / "scrcpy-server";
    if (platform::is_packaged()) {
        if (is_file(in_resources)) return in_resources;
        return std::nullopt;
    }
    const auto in_root = platform::install_root() / "tools" / "scrcpy-server";
    if (is_file(in_root)) return in_root;
    if (is_file(in_resources)) return in_resources;
    return std::nullopt;
}

std::filesystem::path server_file_folder() {
    if (platform::is_packaged()) return platform::resource_dir() / "tools";
    return platform::install_root() / "tools";
}

bool is_server_stand_in(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string head(SERVER_STAND_IN_MARK.size(), '\0');
    if (!in.read(head.data(), static_cast<std::streamsize>(head.size()))) return false;
    return head == SERVER_STAND_IN_MARK;
}

// rfind limited to position 0 is a prefix test: "emulator-5554" passes, "my-emulator-1" does not.
bool may_take_server_stand_in(const std::string& serial) { return serial.rfind("emulator-", 0) == 0; }

std::optional<std::filesystem::path> server_file_for_phone(std::optional<std::filesystem::path> found,
                                                           const std::string& serial) {
    if (found && is_server_stand_in(*found) && !may_take_server_stand_in(serial)) return std::nullopt;
    return found;
}

std::string missing_server_advice() {
    const auto target = server_file_folder() / "scrcpy-server";
    return "i telefoni veri richiedono il file scrcpy-server 4.1: copialo in " + target.string();
}

std::string missing_server_card_text() {
    return "scrcpy-server mancante: copialo in " + server_file_folder().string();
}

AdbStreamBackend::AdbStreamBackend(devices::AdbManager& adb, const config::AppSettings& settings)
    : adb_(adb), settings_(settings) {}

std::optional<std::filesystem::path> AdbStreamBackend::local_server_file() { return find_local_server_file(); }

std::optional<std::filesystem::path> AdbStreamBackend::server_file_for(const std::string& serial) {
    // Another PC's phone is judged by the serial its server lists.
    const devices::DeviceState* listed = adb_.device(serial);
    const std::string& adb_serial = listed && !listed->adb_serial.empty() ? listed->adb_serial : serial;
    const auto file = server_file_for_phone(find_local_server_file(), adb_serial);
    if (file && is_server_stand_in(*file)) {
        on_stand_in_.insert(serial);
    } else {
        on_stand_in_.erase(serial);
    }
    if (file) {
        devices::DeviceState* device = adb_.device(serial);
        if (device) device->stream_problem.clear();
    }
    return file;
}

void AdbStreamBackend::report_missing_server(const std::string& serial) {
    logs().error(missing_server_advice(), serial);
    // The log entry is written even when the manager knows no device for this serial; only the
    // card text needs one.
    if (devices::DeviceState* device = adb_.device(serial)) device->stream_problem = missing_server_card_text();
}

core::awaitable<std::vector<std::string>> AdbStreamBackend::command_prefix(std::string serial) {
    std::string program = adb_.adb_executable();
    if (program.empty()) program = settings_.adb_path;
    if (program.empty()) program = "adb";
    std::vector<std::string> argv{program};
    auto target = co_await adb_.adb_target_args(serial);
    if (target.empty()) co_return std::vector<std::string>{};  // its PC is not reachable now
    argv.insert(argv.end(), target.begin(), target.end());
    co_return argv;
}

core::awaitable<AdbExecResult> AdbStreamBackend::adb_exec(std::string serial, std::vector<std::string> args,
                                                          double timeout_s) {
    core::ProcessOptions options;
    auto prefix = co_await command_prefix(serial);
    if (prefix.empty()) co_return AdbExecResult{false, "", "PC non raggiungibile"};
    options.argv = std::move(prefix);
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env_add = adb_._adb_env();
    options.timeout = std::chrono::milliseconds(static_cast<long long>(timeout_s * 1000));
    // The phone's own queue and one of the farm's adb children: another
    // phone's stuck command never holds this one up.
    devices::PhoneSlot slot = co_await adb_.phone_slot(serial);
    const core::ProcessResult result = co_await core::run_process(std::move(options));
    slot = {};

    AdbExecResult outcome;
    if (result.timed_out) {
        outcome.error = "timeout ADB";
    } else if (result.start_failed || result.exit_code != 0) {
        outcome.error = trimmed(result.out);
        if (outcome.error.empty()) outcome.error = trimmed(result.err);
        if (outcome.error.empty()) outcome.error = "errore ADB";
    } else {
        outcome.ok = true;
        outcome.out = trimmed(result.out);
    }
    co_return outcome;
}

bool AdbStreamBackend::sockets_through_server(const std::string& serial) { return adb_.is_remote_phone(serial); }

core::awaitable<std::shared_ptr<boost::asio::ip::tcp::socket>> AdbStreamBackend::open_phone_socket(
    std::string serial, std::string name, core::duration limit) {
    const auto server = adb_.phone_server(serial);
    if (!server) throw std::runtime_error("PC non raggiungibile");
    co_return co_await devices::open_phone_service(server->endpoint, server->adb_serial, "localabstract:" + name,
                                                   limit);
}

// Success alone is not enough: a phone that answers "offline" is not online.
core::awaitable<bool> AdbStreamBackend::is_device_online(std::string serial) {
    std::vector<std::string> args{"get-state"};
    const AdbExecResult state = co_await adb_exec(std::move(serial), std::move(args), 8.0);
    co_return state.ok && state.out == "device";
}

core::awaitable<ServerStart> AdbStreamBackend::start_server(std::string serial, std::string command) {
    core::ProcessOptions options;
    auto prefix = co_await command_prefix(serial);
    if (prefix.empty()) {
        ServerStart refused;
        refused.error = "PC non raggiungibile";
        co_return refused;
    }
    options.argv = std::move(prefix);
    options.argv.push_back("shell");
    options.argv.push_back(std::move(command));
    options.env_add = adb_._adb_env();
    auto ex = co_await core::asio::this_coro::executor;
    ServerStart start;
    auto child = co_await core::LineProcess::start(ex, std::move(options), start.error);
    if (child) start.process = std::make_shared<LineServerProcess>(std::move(child), on_stand_in_.contains(serial));
    co_return start;
}

}  // namespace tessaro::streaming
