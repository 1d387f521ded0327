// The sandboxed file system of a phone (see phone_files.hpp).
#include "phone/phone_files.hpp"

#include "phone/phone.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace tessaro::sim {

namespace fs = std::filesystem;

// Turns phone paths into host paths below storage_root and runs file operations on them, answering
// with shell-like error texts. A path is first normalised here, then to_host maps it and refuses
// symlinks, then the operation checks existence and writability before it touches the disk. The
// free functions taking a Phone expect a path already normalised, while the Phone methods
// normalise against "/" themselves. Writing and removing also adjust storage_bytes, the counter
// behind the quota.
std::string normalize_phone_path(std::string_view cwd, std::string_view path) {
    std::string joined = (!path.empty() && path.front() == '/') ? std::string(path) : std::string(cwd) + "/" + std::string(path);
    std::vector<std::string> parts;
    std::size_t i = 0;
    // Splits at slashes; empty parts from doubled or trailing slashes and "." are dropped. With
    // cwd "/sdcard", "../data//local/." becomes "/data/local".
    while (i <= joined.size()) {
        std::size_t j = joined.find('/', i);
        if (j == std::string::npos) j = joined.size();
        std::string part = joined.substr(i, j - i);
        if (part == "..") {
            // At the root there is nothing to pop, so "/../../x" becomes "/x" and no path can
            // climb above the storage root by its text.
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(std::move(part));
        }
        i = j + 1;
    }
    // The shared storage has several names on Android; one folder holds it here.
    if (parts.size() >= 3 && parts[0] == "storage" &&
        ((parts[1] == "emulated" && parts[2] == "0") || (parts[1] == "self" && parts[2] == "primary"))) {
        // Runs after ".." is resolved, so each spelling is recognised:
        // "/storage/emulated/0/Download" becomes "/sdcard/Download".
        parts.erase(parts.begin(), parts.begin() + 3);
        parts.insert(parts.begin(), "sdcard");
    }
    // The result starts with a slash and has none at the end, except for the root itself; the
    // parent computations below depend on that form.
    std::string out;
    for (const auto& p : parts) out += "/" + p;
    return out.empty() ? "/" : out;
}

bool phone_path_writable(std::string_view p) {
    auto under = [&](std::string_view root) {
        // The character after the root must be a slash, so "/sdcard/a" matches while "/sdcard2"
        // doesn't.
        return p == root || (p.size() > root.size() && p.substr(0, root.size()) == root && p[root.size()] == '/');
    };
    return under("/sdcard") || under("/data/local/tmp");
}

namespace {

// The host path of a normalised phone path, or nullopt when any existing
// component is a symlink (which could lead outside the storage root) or the
// path holds a NUL byte.
std::optional<fs::path> to_host(const Phone& phone, const std::string& path) {
    // Host calls end a name at the first NUL, so they would act on a shorter path than the one
    // checked here.
    if (path.find('\0') != std::string::npos) return std::nullopt;
    fs::path host = phone.storage_root;
    std::error_code ec;
    // Skips the leading slash; for "/" the loop doesn't run and the storage root itself is
    // returned.
    std::size_t i = 1;
    while (i < path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        host /= path.substr(i, j - i);
        // symlink_status looks at the link and not its target, and the test comes after each added
        // component, the last one included. Components that don't exist yet pass, which lets new
        // files be mapped.
        if (fs::is_symlink(fs::symlink_status(host, ec))) return std::nullopt;
        i = j + 1;
    }
    return host;
}

}  // namespace

std::optional<fs::path> Phone::host_path(std::string_view phone_path) const {
    return to_host(*this, normalize_phone_path("/", phone_path));
}

// A path that to_host refuses counts as absent. is_directory may be null and is written only when
// the path exists.
bool phone_path_exists(const Phone& phone, const std::string& path, bool* is_directory) {
    auto host = to_host(phone, path);
    std::error_code ec;
    if (!host) return false;
    auto st = fs::status(*host, ec);
    if (!fs::exists(st)) return false;
    if (is_directory) *is_directory = fs::is_directory(st);
    return true;
}

FileRead read_phone_file(const Phone& phone, const std::string& path) {
    auto host = to_host(phone, path);
    if (!host) return {std::nullopt, "Permission denied"};
    std::error_code ec;
    // Status is checked before opening so that a missing file and a folder each get their own
    // message.
    auto st = fs::status(*host, ec);
    if (!fs::exists(st)) return {std::nullopt, "No such file or directory"};
    if (fs::is_directory(st)) return {std::nullopt, "Is a directory"};
    std::ifstream f(*host, std::ios::binary);
    if (!f) return {std::nullopt, "Permission denied"};
    std::stringstream ss;
    ss << f.rdbuf();
    return {ss.str(), {}};
}

namespace {

// Why a write to path is refused, or empty when it may go ahead.
std::string write_refusal(const Phone& phone, const std::string& path, const std::optional<fs::path>& host) {
    if (!host) return "Permission denied";
    std::error_code ec;
    // "/sdcard/a.txt" gives "/sdcard"; "/a.txt" gives an empty string, which stands for the root.
    std::string parent = path.substr(0, path.rfind('/'));
    if (parent.empty()) parent = "/";
    bool parent_dir = false;
    if (!phone_path_exists(phone, parent, &parent_dir)) return "No such file or directory";
    if (!parent_dir) return "Not a directory";
    // The two writable roots pass phone_path_writable, so they are named here to be treated as
    // folders and not as write targets.
    if (!phone_path_writable(path) || path == "/sdcard" || path == "/data/local/tmp") {
        if (fs::is_directory(*host, ec)) return "Is a directory";
        // A path under "/system" or directly in the root reports a read-only file system;
        // elsewhere, such as under "/data", it is a permission error.
        return path.rfind("/system", 0) == 0 || parent == "/" ? "Read-only file system" : "Permission denied";
    }
    if (fs::is_directory(*host, ec)) return "Is a directory";
    return {};
}

}  // namespace

FileResult write_phone_file(Phone& phone, const std::string& path, std::string_view data, bool append) {
    auto host = to_host(phone, path);
    if (auto why = write_refusal(phone, path, host); !why.empty()) return {false, why};
    std::error_code ec;
    std::uint64_t old_size = fs::is_regular_file(*host, ec) ? fs::file_size(*host, ec) : 0;
    // A failed file_size returns the largest unsigned value, which must not enter the sums below.
    if (ec) old_size = 0;
    const std::uint64_t new_size = (append ? old_size : 0) + data.size();
    // Both limits apply to the resulting size. With 1000 bytes stored and an old file of 100,
    // writing 50 gives 950 when replacing and 1050 when appending. The min keeps the unsigned
    // subtraction from wrapping.
    if (new_size > Phone::MAX_FILE_BYTES || phone.storage_bytes - std::min(old_size, phone.storage_bytes) + new_size > phone.storage_quota)
        return {false, "No space left on device"};
    std::ofstream f(*host, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
    // Closing flushes the buffer, so a late write error is visible when f is tested below.
    f.close();
    phone.storage_bytes = phone.storage_bytes - std::min(old_size, phone.storage_bytes) + new_size;
    if (!f) return {false, "No space left on device"};
    return {true, {}};
}

FileResult make_phone_dir(Phone& phone, const std::string& path, bool parents) {
    auto host = to_host(phone, path);
    if (!host) return {false, "Permission denied"};
    bool is_dir = false;
    // With parents set, an existing folder counts as success; an existing file is an error either
    // way.
    if (phone_path_exists(phone, path, &is_dir)) {
        if (parents && is_dir) return {true, {}};
        return {false, "File exists"};
    }
    if (!phone_path_writable(path)) return {false, "Permission denied"};
    std::string parent = path.substr(0, path.rfind('/'));
    if (parent.empty()) parent = "/";
    if (!phone_path_exists(phone, parent)) {
        if (!parents) return {false, "No such file or directory"};
        // Creates the missing ancestors from the top down: for "/sdcard/a/b" the inner call makes
        // "/sdcard/a" first. It stops at an ancestor that exists, or fails at one outside the
        // writable area.
        auto r = make_phone_dir(phone, parent, true);
        if (!r.ok) return r;
    }
    std::error_code ec;
    if (!fs::create_directory(*host, ec)) return {false, "Permission denied"};
    return {true, {}};
}

FileResult remove_phone_path(Phone& phone, const std::string& path, bool recursive) {
    auto host = to_host(phone, path);
    if (!host) return {false, "Permission denied"};
    bool is_dir = false;
    if (!phone_path_exists(phone, path, &is_dir)) return {false, "No such file or directory"};
    if (is_dir && !recursive) return {false, "Is a directory"};
    // The writable roots can be emptied entry by entry but not removed themselves.
    if (!phone_path_writable(path) || path == "/sdcard" || path == "/data/local/tmp") return {false, "Permission denied"};
    std::error_code ec;
    // Sizes are added up before the removal, since afterwards there is nothing left to measure.
    std::uint64_t freed = 0;
    if (!is_dir) {
        freed = fs::file_size(*host, ec);
    } else {
        for (auto it = fs::recursive_directory_iterator(*host, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            if (it->is_regular_file(ec) && !it->is_symlink(ec)) freed += it->file_size(ec);
    }
    // An error while measuring must not be reported as a failed removal.
    ec.clear();
    // remove_all does not follow symlinks, and to_host refused any on the way.
    fs::remove_all(*host, ec);
    phone.storage_bytes -= std::min(freed, phone.storage_bytes);
    if (ec) return {false, "Permission denied"};
    return {true, {}};
}

// A missing path or a file gives nullopt, an empty folder an empty list. Symlinks are left out, in
// line with to_host, which would refuse to open them.
std::optional<std::vector<DirEntry>> list_phone_dir(const Phone& phone, const std::string& path) {
    auto host = to_host(phone, path);
    std::error_code ec;
    if (!host || !fs::is_directory(*host, ec)) return std::nullopt;
    std::vector<DirEntry> out;
    for (const auto& entry : fs::directory_iterator(*host, ec)) {
        if (entry.is_symlink(ec)) continue;
        bool dir = entry.is_directory(ec);
        out.push_back({entry.path().filename().string(), dir, dir ? 0 : static_cast<std::uint64_t>(entry.file_size(ec))});
    }
    // directory_iterator promises no order, so sorting by name makes listings repeatable.
    std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return out;
}

// Keeps only the data; the reason for a failure is lost, so callers needing the message use
// read_phone_file.
std::optional<std::string> Phone::read_file(std::string_view phone_path) const {
    return read_phone_file(*this, normalize_phone_path("/", phone_path)).data;
}

bool Phone::write_file(std::string_view phone_path, std::string_view data, bool append) {
    return write_phone_file(*this, normalize_phone_path("/", phone_path), data, append).ok;
}

bool Phone::push_file(std::string_view phone_path, std::string_view data, std::uint32_t mode) {
    std::string path = normalize_phone_path("/", phone_path);
    // adb push creates the missing folders of the target, like the real adbd.
    std::string parent = path.substr(0, path.rfind('/'));
    // The outcome isn't checked here: if the folder couldn't be made, the write below finds no
    // parent and fails.
    if (!parent.empty() && !phone_path_exists(*this, parent)) make_phone_dir(*this, parent, true);
    bool ok = write_phone_file(*this, path, data, false).ok;
    // Only successful pushes are recorded, under the normalised path. The mode is kept in the
    // record and isn't applied to the host file.
    if (ok) pushed_files.push_back({wall_ms(), path, data.size(), mode});
    return ok;
}

}  // namespace tessaro::sim
