// Shell, exec, install, reboot, adbd mode (tcpip/usb) and localabstract services.
#include "adb/adb_services.hpp"

#include "adb/shell_protocol.hpp"
#include "adb/terminal_line.hpp"
#include "phone/phone.hpp"
#include "phone/shell.hpp"

#include <charconv>
#include <exception>

namespace tessaro::sim::adb {
namespace {

namespace asio = boost::asio;

// The stream helpers below are plain coroutines with their arguments copied
// into the frame: the std::function that starts one may be a temporary copy,
// and the caller's bytes may be gone before the write resumes.
awaitable<void> write_bytes(std::shared_ptr<SimStream> stream, std::string bytes) { co_await stream->write(bytes); }

awaitable<std::optional<std::string>> read_chunk(std::shared_ptr<SimStream> stream) { co_return co_await stream->read(); }

awaitable<std::optional<std::string>> read_stdin_packet(std::shared_ptr<SimStream> stream,
                                                        std::shared_ptr<ShellPacketParser> parser) {
    for (;;) {
        while (auto packet = parser->next()) {
            if (packet->id == ShellPacketId::Stdin) co_return std::move(packet->data);
            if (packet->id == ShellPacketId::CloseStdin) co_return std::nullopt;
        }
        auto chunk = co_await stream->read();
        if (!chunk) co_return std::nullopt;
        parser->feed(*chunk);
    }
}

// shell_v2: stdout and stderr in packets, stdin from the host's packets.
ShellIo packet_io(const std::shared_ptr<SimStream>& stream) {
    ShellIo io;
    io.out = [stream](std::string_view data) { return write_bytes(stream, encode_shell_packet(ShellPacketId::Stdout, data)); };
    io.err = [stream](std::string_view data) { return write_bytes(stream, encode_shell_packet(ShellPacketId::Stderr, data)); };
    auto parser = std::make_shared<ShellPacketParser>();
    io.in = [stream, parser] { return read_stdin_packet(stream, parser); };
    return io;
}

// shell: and exec: have one raw channel; stderr joins stdout as on a phone.
ShellIo raw_io(const std::shared_ptr<SimStream>& stream) {
    ShellIo io;
    io.out = [stream](std::string_view data) { return write_bytes(stream, std::string(data)); };
    io.err = io.out;
    io.in = [stream] { return read_chunk(stream); };
    return io;
}

awaitable<std::optional<std::string>> no_input() { co_return std::nullopt; }

// An interactive shell (no command) without a terminal: the host's lines
// are the script, run in one session as each command text completes.
awaitable<int> run_line_shell(Phone& phone, ShellIo& io) {
    ShellSession session;
    // The commands' own stdin stays empty: the host's lines are commands.
    ShellIo command_io{io.out, io.err, no_input};
    std::string pending, text;
    int status = 0;
    for (;;) {
        auto chunk = co_await io.in();
        if (!chunk) break;
        pending += *chunk;
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
            text += pending.substr(0, nl + 1);
            pending.erase(0, nl + 1);
            if (!shell_text_complete(text)) continue;
            auto command = std::move(text);
            text.clear();
            if (command.find_first_not_of(" \t\r\n") == std::string::npos) continue;
            status = co_await run_shell(phone, session, command, command_io);
            if (session.exited()) co_return status;
        }
    }
    // A last line without its line break still runs, as sh does at end of input.
    text += pending;
    if (text.find_first_not_of(" \t\r\n") != std::string::npos) status = co_await run_shell(phone, session, text, command_io);
    co_return status;
}

// The same on a terminal: echo, line editing, prompts, CR LF output.
awaitable<int> run_terminal_shell(Phone& phone, ShellIo& io) {
    TerminalLine terminal;
    ShellSession session;
    const std::string prompt = phone.profile.device + ":/ $ ";
    const std::string continuation = "> ";
    auto out = io.out;
    auto to_terminal = [out](std::string_view text) { return out(terminal_newlines(text)); };
    ShellIo command_io{to_terminal, to_terminal, no_input};
    std::string text;
    int status = 0;
    co_await io.out(prompt);
    for (;;) {
        auto chunk = co_await io.in();
        if (!chunk) break;
        auto result = terminal.feed(*chunk);
        if (!result.echo.empty()) co_await io.out(result.echo);
        for (const auto& line : result.lines) {
            text += line + "\n";
            if (!shell_text_complete(text)) {
                co_await io.out(continuation);
                continue;
            }
            auto command = std::move(text);
            text.clear();
            if (command.find_first_not_of(" \t\n") != std::string::npos) {
                status = co_await run_shell(phone, session, command, command_io);
                if (session.exited()) co_return status;
            }
            co_await io.out(prompt);
        }
        if (result.interrupted) {
            text.clear();
            co_await io.out(prompt);
        }
        if (result.end) break;
    }
    co_return status;
}

awaitable<void> serve_shell(Phone& phone, const ServiceRequest& request, std::shared_ptr<SimStream> stream) {
    ShellIo io = request.shell_v2 ? packet_io(stream) : raw_io(stream);
    int status = 0;
    if (request.argument.empty() && request.pty) status = co_await run_terminal_shell(phone, io);
    else if (request.argument.empty()) status = co_await run_line_shell(phone, io);
    else status = co_await run_shell(phone, request.argument, io);
    if (request.shell_v2) co_await stream->write(encode_shell_exit(status));
    stream->close();
}

// `cmd package install -S SIZE`: the APK's bytes follow on the stream.
awaitable<void> serve_install(Phone& phone, std::uint64_t size, std::shared_ptr<SimStream> stream) {
    const std::int64_t started_ms = wall_ms();
    std::uint64_t received = 0;
    while (received < size) {
        auto chunk = co_await stream->read();
        if (!chunk) co_return;  // the host gave up: nothing installed
        received += chunk->size();
    }
    auto result = co_await phone.install_package_in_time({}, size, started_ms);
    co_await stream->write(result + "\n");
    stream->close();
}

awaitable<void> serve_exec(Phone& phone, const ServiceRequest& request, std::shared_ptr<SimStream> stream) {
    if (auto size = streamed_install_size(split_words(request.argument))) {
        co_await serve_install(phone, *size, stream);
        co_return;
    }
    ShellIo io = raw_io(stream);
    co_await run_shell(phone, request.argument, io);
    stream->close();
}

awaitable<void> serve_reboot(Phone& phone, std::shared_ptr<SimStream> stream) {
    stream->close();
    if (phone.on_reboot) phone.on_reboot();
    co_return;
}

// adbd answers, then restarts listening on TCP as well (port > 0) or on USB
// only (0); the farm carries out the restart once the answer is out.
awaitable<void> serve_adb_mode(Phone& phone, const ServiceRequest& request, std::shared_ptr<SimStream> stream) {
    int port = 0;
    if (request.kind == ServiceKind::TcpIp) {
        const auto& text = request.argument;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
        if (ec != std::errc() || end != text.data() + text.size() || port <= 0 || port > 65535) {
            const std::string refusal = "invalid port " + text + "\n";
            co_await stream->write(refusal);
            stream->close();
            co_return;
        }
    }
    // Named, not a temporary in the co_await: g++ 12 frees such a temporary twice.
    const std::string answer =
        port ? "restarting in TCP mode port: " + std::to_string(port) + "\n" : std::string("restarting in USB mode\n");
    co_await stream->write(answer);
    stream->close();
    if (phone.on_adb_mode) phone.on_adb_mode(port);
}

}  // namespace

awaitable<void> run_service(Phone& phone, ServiceRequest request, std::shared_ptr<SimStream> stream) {
    try {
        switch (request.kind) {
        case ServiceKind::Shell: co_await serve_shell(phone, request, stream); break;
        case ServiceKind::Exec: co_await serve_exec(phone, request, stream); break;
        case ServiceKind::Sync: co_await run_sync_service(phone, stream); break;
        case ServiceKind::Reboot: co_await serve_reboot(phone, stream); break;
        case ServiceKind::TcpIp:
        case ServiceKind::Usb: co_await serve_adb_mode(phone, request, stream); break;
        case ServiceKind::LocalAbstract:
            if (auto it = phone.localabstract.find(request.argument); it != phone.localabstract.end()) {
                auto accept = it->second;  // the handler may unregister itself
                accept(stream);
            } else {
                stream->close();
            }
            break;
        }
    } catch (const std::exception&) {
        // A failing service ends its own stream, never the phone.
        stream->close();
    }
}

}  // namespace tessaro::sim::adb
