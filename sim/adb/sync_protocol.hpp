// The file-sync sub-protocol spoken inside a "sync:" stream: requests of a
// 4-byte id and a little-endian u32 length (DONE carries the mtime there
// instead), cut apart incrementally because WRTE boundaries fall anywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro::sim::adb {

// Largest DATA chunk the host sends and the phone answers with.
constexpr std::uint32_t SYNC_DATA_MAX = 64 * 1024;
// Longest path a STAT/LIST/SEND/RECV request may name.
constexpr std::uint32_t SYNC_PATH_MAX = 1024;

struct SyncRequest {
    std::string id;          // "STAT", "LIST", "SEND", "RECV", "DATA", "DONE", "QUIT"
    std::uint32_t arg = 0;   // payload length, or the mtime for DONE
    std::string payload;     // path, "path,mode", file bytes
};

class SyncParser {
public:
    // Appends bytes; complete requests come out of next().
    void feed(std::string_view bytes);
    // The next complete request, nullopt while more bytes are needed.
    std::optional<SyncRequest> next();
    // Set once an unknown id or an oversize length arrived; the stream is then unusable.
    const std::string& error() const { return error_; }

private:
    std::string buffer_;
    std::size_t pos_ = 0;
    std::string error_;
};

// "path,MODE" (mode in decimal) as SEND carries it; nullopt without a comma or a number.
struct SendTarget {
    std::string path;
    std::uint32_t mode = 0;
};
std::optional<SendTarget> parse_send_target(std::string_view payload);

// Replies.
std::string sync_okay();
std::string sync_fail(std::string_view message);
std::string sync_stat(std::uint32_t mode, std::uint32_t size, std::uint32_t mtime);
std::string sync_data(std::string_view bytes);
std::string sync_done(std::uint32_t mtime = 0);
std::string sync_dent(std::uint32_t mode, std::uint32_t size, std::uint32_t mtime, std::string_view name);

}  // namespace tessaro::sim::adb
