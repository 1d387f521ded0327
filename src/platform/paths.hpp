// Where things are on this machine: home, executable, temporary folder,
// host name. Implemented per operating system in posix/ and win32/.
#pragma once

#include <filesystem>
#include <string>

namespace tessaro::platform {

// The user's home folder (HOME on POSIX, USERPROFILE on Windows), read at
// each call so that tests can point it elsewhere.
std::filesystem::path home_dir();

// Full path of the running executable.
std::filesystem::path executable_path();

// The folder that holds the program's resources (static/, tools/): the
// executable's folder.
std::filesystem::path resource_dir();

// True when the program runs as an installed package (a copy whose resource
// folder carries the dashboard), false for a developer build.
bool is_packaged();

// The system's temporary folder.
std::filesystem::path temp_dir();

// This machine's own host name, as other machines of the network call it.
std::string host_name();

// This machine's full domain name ("farmpc.office.lan"), or empty when the
// system knows none beyond host_name().
std::string full_host_name();

// This process's id.
int current_pid();

}  // namespace tessaro::platform
