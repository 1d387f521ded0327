// The phone's shell: interprets a command text with sh semantics (quotes,
// escapes, pipes, ;, &&, ||, redirects, $?, sh -c) over the phone's own files
// and the simulated Android tools. It never runs a host program and never
// touches a host file outside the phone's storage root.
#pragma once

#include "phone/sim_stream.hpp"

#include <functional>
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

// Runs one command text as `sh -c` would and returns its exit status.
// Records the command in the phone's shell_log.
awaitable<int> run_shell(Phone& phone, std::string_view command_text, ShellIo& io);

}  // namespace tessaro::sim
