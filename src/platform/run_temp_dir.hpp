// This run's private temporary folder. Files whose names others could guess
// in the shared temporary folder can be planted there (a symlink at an
// upload's or a download's name redirects our writes), so every temporary
// file of the program lives in a folder of its own: "tessaro-run-{pid}-{random}"
// in the system's temporary folder, mode 0700 on POSIX, in the user's own
// temporary folder on Windows, held by a lock for as long as the run lasts.
// Implemented per operating system in posix/ and win32/.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace tessaro::platform {

inline constexpr const char* RUN_TEMP_PREFIX = "tessaro-run-";

// The folder, made on the first call. Throws std::system_error when it
// cannot be made.
const std::filesystem::path& run_temp_dir();

// Removes the run folders of earlier runs that no longer run (nobody holds
// their lock). Called once at start; the number of folders removed.
int remove_stale_run_dirs();

// A new file in run_temp_dir() named `stem`, a random part and `suffix`,
// created exclusively (never an existing file or link), for writing, with
// its path in `path`. nullptr with `ec` set on failure.
std::FILE* create_run_file(const std::string& stem, const std::string& suffix, std::filesystem::path& path,
                           std::error_code& ec);

// The same in another folder of the program's own.
std::FILE* create_unique_file(const std::filesystem::path& dir, const std::string& stem, const std::string& suffix,
                              std::filesystem::path& path, std::error_code& ec);

// Opens `path` for writing without following a link at its name: `append`
// adds to the existing file (which must exist), otherwise the file is
// created exclusively. nullptr with `ec` set on failure.
std::FILE* open_private_file(const std::filesystem::path& path, bool append, std::error_code& ec);

// Sixteen random hex digits, for names nobody can guess.
std::string random_name_part();

// Gives back the disk blocks of a file's first `length` bytes while the file
// is still being read (its size stays): a copy out of a large file then
// costs one copy of disk, not two. False when the file system cannot.
bool release_file_head(const std::filesystem::path& path, std::uintmax_t length);

}  // namespace tessaro::platform
