// The start-up log "tessaro.log": a plain record of the life of the process,
// kept apart from the central log, appended one entry at a time.
#pragma once

#include <filesystem>
#include <string>

namespace tessaro::shell {

// Appends "YYYY-mm-dd HH:MM:SS - message\n" to ~/.tessaro/tessaro.log.
// Callable from any thread; entries never interleave; never fails.
void _log(const std::string& message);

// The file _log writes to (the folder is created on every call).
std::filesystem::path startup_log_path();

}  // namespace tessaro::shell
