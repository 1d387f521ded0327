// Creating a file that must not exist yet, and forcing its data to disk:
// the two steps of replacing a file atomically.
#pragma once

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace tessaro::platform {

// Opens `path` for binary writing, failing when it already exists; null with
// `ec` set on failure. With `owner_only` only the user may read it from the
// start (for files whose mode is tightened before they get their name);
// otherwise the usual default permissions apply.
std::FILE* open_new_file(const std::filesystem::path& path, bool owner_only, std::error_code& ec);

// Flushes the file's data to the disk (fsync / FlushFileBuffers). The C
// stream must have been fflush()ed first. False (errno set) on failure.
bool sync_file(std::FILE* file);

}  // namespace tessaro::platform
