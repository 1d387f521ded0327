// Headless Chromium per phone and the byte pipe to its debugging port.
#include "devtools/devtools_bridge.hpp"

#include "core/process.hpp"
#include "devtools/page_server.hpp"
#include "phone/phone.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

namespace tessaro::sim {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;

namespace {

// How long one DevTools connection waits for the browser's port file. It is counted from the
// moment the connection is accepted, not from the launch of the browser.
constexpr auto BROWSER_START_LIMIT = std::chrono::seconds(30);

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Chromium's crash handlers outlive it: find them by the profile folder in
// their command line and end them by their own PIDs.
void kill_leftovers(const fs::path& user_data_dir) {
    // With an error code, a /proc that cannot be opened gives an empty loop instead of an
    // exception. That matters because the bridge's destructor calls this.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        auto name = entry.path().filename().string();
        // Only process folders have all-digit names, and this test is also what makes the
        // std::stoi below valid.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        auto cmdline = slurp(entry.path() / "cmdline");
        // The arguments in cmdline are separated by NUL bytes, which std::string keeps, so the
        // search covers the whole command line. A process that has ended meanwhile reads as empty
        // and does not match.
        if (cmdline.find(user_data_dir.string()) == std::string::npos) continue;
        int pid = std::stoi(name);
        if (pid != ::getpid()) ::kill(pid, SIGKILL);
    }
}

// Carries the phone side's bytes to the browser, and ends when the stream has no more chunks or a
// write fails. async_write finishes the whole chunk before the next read, so the order is kept and
// a slow browser holds the reading back.
awaitable<void> pump_to_socket(std::shared_ptr<SimStream> stream, std::shared_ptr<tcp::socket> socket) {
    for (;;) {
        auto chunk = co_await stream->read();
        if (!chunk) break;
        boost::system::error_code ec;
        co_await asio::async_write(*socket, asio::buffer(*chunk), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
    }
    boost::system::error_code ec;
    // Closing the shared socket also makes the read pending in pump_to_stream fail, which ends the
    // opposite direction.
    socket->close(ec);
}

// Carries the browser's bytes back to the phone side. Both pumps hold shared pointers, so the
// socket and the stream live until the last of the two is done.
awaitable<void> pump_to_stream(std::shared_ptr<tcp::socket> socket, std::shared_ptr<SimStream> stream) {
    std::string buffer(64 * 1024, '\0');
    for (;;) {
        boost::system::error_code ec;
        auto n = co_await socket->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        bool sent = co_await stream->write(std::string_view(buffer).substr(0, n));
        if (!sent) break;
    }
    stream->close();
}

// Runs one connection from accept to close. It takes the folder and the alive flag by value
// instead of a pointer to the bridge, because it can still be waiting when the bridge is
// destroyed.
awaitable<void> pipe_connection(std::shared_ptr<SimStream> stream, fs::path user_data_dir,
                                std::shared_ptr<bool> alive) {
    auto ex = co_await asio::this_coro::executor;
    std::optional<unsigned short> port;
    asio::steady_timer pause(ex);
    auto deadline = std::chrono::steady_clock::now() + BROWSER_START_LIMIT;
    // The browser picks its own port, so the file it writes is the only way to learn it; this
    // looks every 100 ms until the port appears, the limit passes or the bridge goes away.
    while (*alive && !(port = read_devtools_port(user_data_dir)) && std::chrono::steady_clock::now() < deadline) {
        pause.expires_after(std::chrono::milliseconds(100));
        boost::system::error_code ec;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    auto socket = std::make_shared<tcp::socket>(ex);
    boost::system::error_code ec;
    if (port && *alive)
        co_await socket->async_connect({asio::ip::address_v4::loopback(), *port},
                                       asio::redirect_error(asio::use_awaitable, ec));
    // When the connect above was skipped, ec is still clear, so the first two tests are needed to
    // catch a missing port or a destroyed bridge. The stream is closed so that the phone side is
    // not left hanging.
    if (!port || !*alive || ec) {
        stream->close();
        co_return;
    }
    // DevTools exchanges are many small messages; without this, Nagle's algorithm could hold them
    // back. A failure to set it is ignored.
    socket->set_option(tcp::no_delay(true), ec);
    // The two directions must run at the same time: one is spawned, the other continues in this
    // coroutine.
    asio::co_spawn(ex, pump_to_socket(stream, socket), asio::detached);
    co_await pump_to_stream(socket, stream);
}

awaitable<void> drain_output(std::shared_ptr<core::LineProcess> browser) {
    for (;;) {
        auto line = co_await browser->read_line();
        if (!line) break;
    }
}

// This is a fmt format string: the names in braces are filled in by devtools_page_html. A literal
// brace, for instance in added CSS or script, must be doubled or formatting throws.
const char* DEFAULT_PAGE = R"(<!DOCTYPE html>
<html lang="it"><head><meta charset="utf-8"><title>{bookmaker} - Il mio conto</title></head>
<body>
<header><h1 class="brand">{bookmaker}</h1></header>
<section class="account">
  <div class="user-name" id="username">{user}</div>
  <div class="balance" id="balance"><span class="currency">€</span> <span class="amount">1.234,56</span></div>
</section>
<p class="device">{model} {serial}</p>
</body></html>
)";

}  // namespace

// A page_fixture named in the profile wins over the fixtures folder; if that file does not exist,
// the search silently goes on. Pages read from disk are returned as they are, without filling in
// placeholders.
std::string devtools_page_html(const Phone& phone, const fs::path& fixtures) {
    std::error_code ec;
    if (!phone.profile.page_fixture.empty() && fs::exists(phone.profile.page_fixture, ec))
        return slurp(phone.profile.page_fixture);
    if (!fixtures.empty()) {
        // The explicit std::string gives both list elements the same type, which the braced list
        // in a range-for needs.
        for (auto name : {phone.profile.serial + ".html", std::string("default.html")})
            if (fs::exists(fixtures / name, ec)) return slurp(fixtures / name);
    }
    return fmt::format(fmt::runtime(DEFAULT_PAGE), fmt::arg("bookmaker", "BetVittoria"),
                       fmt::arg("user", "mario.rossi"), fmt::arg("model", phone.profile.model),
                       fmt::arg("serial", phone.profile.serial));
}

// A missing or still empty file fails the extraction and gives nullopt, so callers can simply
// poll. The number is read into a wider type so that 70000 is turned down by the range test
// instead of being cut to 16 bits.
std::optional<unsigned short> read_devtools_port(const fs::path& user_data_dir) {
    std::ifstream in(user_data_dir / "DevToolsActivePort");
    unsigned port = 0;
    if (!(in >> port) || port == 0 || port > 65535) return std::nullopt;
    return static_cast<unsigned short>(port);
}

// Only stores its arguments; nothing runs before start(). The phone is held by reference and must
// outlive the bridge.
DevToolsBridge::DevToolsBridge(asio::any_io_executor ex, Phone& phone, fs::path fixtures)
    : ex_(std::move(ex)), phone_(phone), fixtures_(std::move(fixtures)) {}

DevToolsBridge::~DevToolsBridge() {
    *alive_ = false;
    if (browser_) browser_->terminate();
    browser_.reset();
    // The path is empty when start() never ran or could not create the folder, and then there is
    // nothing to clean. The helpers are killed before the folder is removed, since a live one
    // could still write into it.
    if (!user_data_dir_.empty()) {
        kill_leftovers(user_data_dir_);
        std::error_code ec;
        fs::remove_all(user_data_dir_, ec);
    }
}

// Prepares everything synchronously but returns before the browser is up. accept() may be called
// right after it, because each connection waits for the port by itself.
std::string DevToolsBridge::start() {
    auto folder = phone_.state_dir / "devtools";
    std::error_code ec;
    // A DevToolsActivePort left by an earlier run would be taken for the new browser's port, so
    // the old folder goes first.
    fs::remove_all(folder, ec);
    fs::create_directories(folder / "profile", ec);
    if (ec) return fmt::format("{}: {}", folder.string(), ec.message());
    user_data_dir_ = folder / "profile";
    auto page = folder / "page.html";
    // The fixture is read once here, so a change to it shows only after the next start().
    const std::string html = devtools_page_html(phone_, fixtures_);
    std::ofstream(page, std::ios::binary) << html;
    page_server_ = std::make_unique<PageServer>(ex_, html);

    core::ProcessOptions options;
    // Remote debugging port 0 lets Chromium choose a free port, so the browsers of several phones
    // do not collide.
    options.argv = {"/usr/bin/chromium", "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update", "--disable-sync",
                    "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0",
                    "--user-data-dir=" + user_data_dir_.string()};
    // Chromium refuses to run as root with its sandbox on.
    if (::geteuid() == 0) options.argv.push_back("--no-sandbox");
    // Its own HOME keeps the crash handlers' database inside the profile, which
    // is how kill_leftovers recognises them, and the user's HOME untouched.
    options.env_add["HOME"] = user_data_dir_.string();
    // A phone's Chrome lists http(s) pages with a host name: the page comes
    // over HTTP under its site's name, which resolves to this machine.
    options.argv.push_back("--host-resolver-rules=MAP * 127.0.0.1");
    options.argv.push_back(fmt::format("http://{}:{}/page.html", fixture_page_site(html), page_server_->port()));
    // The browser starts on the launch thread; a missing program is known at once.
    if (!core::find_executable(options.argv.front()))
        return "chromium: cannot start '" + options.argv.front() + "': No such file or directory";
    asio::co_spawn(ex_, launch_browser(std::move(options), alive_), asio::detached);
    return {};
}

// The bridge may be destroyed while the launch is awaited, so the flag's own copy is tested before
// any member is touched again. If the launch fails, browser_ stays empty and waiting connections
// close at their limit.
awaitable<void> DevToolsBridge::launch_browser(core::ProcessOptions options, std::shared_ptr<bool> alive) {
    std::string error;
    auto browser = co_await core::LineProcess::start(ex_, std::move(options), error);
    // A bridge switched off meanwhile: dropping the handle ends the browser.
    if (!*alive || !browser) co_return;
    // This reference lets the destructor terminate the browser; the other one moves into the drain
    // loop.
    browser_ = browser;
    // Its output is noise (dbus, the wrapper's shell warning), but the pipe must be drained.
    co_await drain_output(std::move(browser));
}

void DevToolsBridge::accept(std::shared_ptr<SimStream> stream) {
    asio::co_spawn(ex_, pipe_connection(std::move(stream), user_data_dir_, alive_), asio::detached);
}

}  // namespace tessaro::sim
