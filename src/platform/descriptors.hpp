// Descriptors the program holds: children must not inherit them, and the
// process may hold many (HTTP connections, adb pipes, video sockets).
#pragma once

#include <cstdint>

namespace tessaro::platform {

// Marks a socket or pipe so that no child started later inherits it
// (FD_CLOEXEC on POSIX, no HANDLE_FLAG_INHERIT on Windows).
void set_close_on_exec(std::uintptr_t native_handle);

// Raises the soft limit on open descriptors to the hard limit. Returns the
// limit now in force; 0 where the system has no such limit (Windows).
std::uint64_t raise_open_file_limit();

}  // namespace tessaro::platform
