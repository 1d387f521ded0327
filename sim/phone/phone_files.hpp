// The phone's file system: phone paths are normalised lexically and mapped
// inside the phone's storage root, so that no path, "..", alias or symlink
// reaches a host file outside it. Writes follow Android's rules: only the
// shared storage and /data/local/tmp are writable by the shell user.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro::sim {

class Phone;

// "/a/./b/../c" -> "/a/c"; relative paths start at cwd; ".." stops at "/".
// The storage aliases /storage/emulated/0 and /storage/self/primary become
// /sdcard. Never fails: every text names some path inside the phone.
std::string normalize_phone_path(std::string_view cwd, std::string_view path);

// True for /sdcard/... and /data/local/tmp/... (and the folders themselves).
bool phone_path_writable(std::string_view normalized);

// The outcome of a file operation; error is the errno text the phone's
// tools print ("No such file or directory", "Permission denied", ...).
struct FileResult {
    bool ok = false;
    std::string error;
};

struct FileRead {
    std::optional<std::string> data;
    std::string error;
};

struct DirEntry {
    std::string name;
    bool directory;
    std::uint64_t size;
};

// All take normalised absolute phone paths.
FileRead read_phone_file(const Phone& phone, const std::string& path);
FileResult write_phone_file(Phone& phone, const std::string& path, std::string_view data, bool append);
FileResult make_phone_dir(Phone& phone, const std::string& path, bool parents);
FileResult remove_phone_path(Phone& phone, const std::string& path, bool recursive);
bool phone_path_exists(const Phone& phone, const std::string& path, bool* is_directory = nullptr);
std::optional<std::vector<DirEntry>> list_phone_dir(const Phone& phone, const std::string& path);

}  // namespace tessaro::sim
