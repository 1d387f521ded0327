// Starting a program that outlives this one (the update hand-over): not in
// our process group or job, no inherited descriptors or handles, standard
// streams on the null device, no console window on Windows.
#pragma once

#include <string>
#include <vector>

namespace tessaro::platform {

// argv[0] is a bare name looked up on PATH (the system folder on Windows)
// or a path. False with `error` set when it could not be started.
bool start_detached(const std::vector<std::string>& argv, std::string& error);

// Whether this build runs on Windows (the update manifest's platform key).
bool running_on_windows();

}  // namespace tessaro::platform
