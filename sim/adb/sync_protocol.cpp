// Incremental parser and reply encoders of the file-sync sub-protocol.
#include "adb/sync_protocol.hpp"
#include "adb/little_endian.hpp"

#include <charconv>

namespace tessaro::sim::adb {
namespace {

// Cuts file-sync requests out of a byte stream and builds the replies. SyncParser collects bytes
// in feed(), and next() is called until it gives nullopt, which means either that more bytes are
// needed or that error() is set. Each reply starts with the same eight bytes, a four-character id
// and a u32, and some append further fields or data.
std::string header(std::string_view id, std::uint32_t arg) {
    std::string out(id);
    put_u32(out, arg);
    return out;
}

}  // namespace

void SyncParser::feed(std::string_view bytes) {
    // Drop what was consumed before growing, so a long push stays one chunk in memory.
    if (pos_ > 0) {
        buffer_.erase(0, pos_);
        pos_ = 0;
    }
    buffer_.append(bytes);
}

std::optional<SyncRequest> SyncParser::next() {
    // pos_ never passes the end of buffer_, so the subtraction cannot wrap. An error is final:
    // every later call stops here.
    if (!error_.empty() || buffer_.size() - pos_ < 8) return std::nullopt;
    SyncRequest req;
    req.id = buffer_.substr(pos_, 4);
    req.arg = get_u32(buffer_, pos_ + 4);
    std::uint32_t limit = 0;
    // These two have no payload, so arg is not a length and must not be checked or skipped as one.
    if (req.id == "DONE" || req.id == "QUIT") {
        pos_ += 8;
        return req;
    } else if (req.id == "DATA") {
        limit = SYNC_DATA_MAX;
    } else if (req.id == "STAT" || req.id == "LIST" || req.id == "SEND" || req.id == "RECV") {
        limit = SYNC_PATH_MAX;
    } else {
        error_ = "unknown sync request " + req.id;
        return std::nullopt;
    }
    // Checked before waiting for the payload, so an oversize length is refused at once instead of
    // being buffered.
    if (req.arg > limit) {
        error_ = req.id + " too long";
        return std::nullopt;
    }
    // pos_ has not moved yet, so the next call reads the same header again.
    if (buffer_.size() - pos_ - 8 < req.arg) return std::nullopt;
    req.payload = buffer_.substr(pos_ + 8, req.arg);
    pos_ += 8 + req.arg;
    return req;
}

std::optional<SendTarget> parse_send_target(std::string_view payload) {
    // The last comma separates the mode, since a path may contain commas: "/sdcard/a,b.txt,33188"
    // gives "/sdcard/a,b.txt" and 33188.
    auto comma = payload.rfind(',');
    if (comma == std::string_view::npos || comma == 0) return std::nullopt;
    SendTarget t;
    t.path = std::string(payload.substr(0, comma));
    auto digits = payload.substr(comma + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), t.mode);
    if (ec != std::errc{} || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
    return t;
}

std::string sync_okay() { return header("OKAY", 0); }

std::string sync_fail(std::string_view message) {
    auto out = header("FAIL", static_cast<std::uint32_t>(message.size()));
    out.append(message);
    return out;
}

std::string sync_stat(std::uint32_t mode, std::uint32_t size, std::uint32_t mtime) {
    auto out = header("STAT", mode);
    put_u32(out, size);
    put_u32(out, mtime);
    return out;
}

std::string sync_data(std::string_view bytes) {
    auto out = header("DATA", static_cast<std::uint32_t>(bytes.size()));
    out.append(bytes);
    return out;
}

std::string sync_done(std::uint32_t mtime) { return header("DONE", mtime); }

// The name length follows the three stat fields, so the u32 after the id is the mode here and not
// a length.
std::string sync_dent(std::uint32_t mode, std::uint32_t size, std::uint32_t mtime, std::string_view name) {
    auto out = header("DENT", mode);
    put_u32(out, size);
    put_u32(out, mtime);
    put_u32(out, static_cast<std::uint32_t>(name.size()));
    out.append(name);
    return out;
}

}  // namespace tessaro::sim::adb
