// The phone's shell: interprets a command text with sh semantics (quotes,
// escapes, pipes, ;, &&, ||, redirects, $?, sh -c) over the phone's own files
// and the simulated Android tools. It never runs a host program and never
// touches a host file outside the phone's storage root.
#pragma once

#include "phone/sim_stream.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessaro::sim {

class Phone;

struct ShellIo {
    // Where the command's stdout and stderr go (for shell: without v2 the
    // transport points both at the same stream). Either may be empty.
    std::function<awaitable<void>(std::string_view)> out, err;
    // Optional stdin from the host: next chunk, nullopt at end of input.
    std::function<awaitable<std::optional<std::string>>()> in;
};

namespace shell {
struct ShellState;
}

// Runs one command text as `sh -c` would and returns its exit status.
// Records the command in the phone's shell_log.
awaitable<int> run_shell(Phone& phone, std::string_view command_text, ShellIo& io);

// A terminal session (adb shell without a command): variables, the working
// folder and $? carry over from one command text to the next.
class ShellSession {
public:
    ShellSession();
    ~ShellSession();
    ShellSession(const ShellSession&) = delete;
    ShellSession& operator=(const ShellSession&) = delete;
    bool exited() const;  // `exit` ran: the session is over
    shell::ShellState& state() { return *state_; }

private:
    std::unique_ptr<shell::ShellState> state_;
};

awaitable<int> run_shell(Phone& phone, ShellSession& session, std::string_view command_text, ShellIo& io);

// False while the text still needs more lines (an open quote, if, loop or a
// trailing pipe), so that a terminal session can read on before running it.
bool shell_text_complete(std::string_view text);

}  // namespace tessaro::sim
