// The "sync:" file service: STAT, LIST, SEND (push), RECV (pull), QUIT,
// over the phone's sandboxed files.
#include "adb/adb_services.hpp"
#include "adb/sync_protocol.hpp"
#include "phone/phone.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

namespace tessaro::sim::adb {
namespace {

namespace fs = std::filesystem;

// Serves one "sync:" stream from start to close. run_sync_service feeds each chunk it reads to a
// SyncParser, answers all complete requests of that chunk in a single write, then reads on. A push
// spans several requests: SEND sets the target, DATA gathers bytes in memory and DONE hands the
// file to the phone. STAT and LIST look at the host file behind a phone path, which host_path
// supplies.
struct FileStat {
    std::uint32_t mode = 0, size = 0, mtime = 0;
};

// All zeros, as a phone answers for a missing path, also for paths outside the sandbox.
FileStat stat_phone_path(const Phone& phone, std::string_view path) {
    FileStat out;
    auto host = phone.host_path(path);
    struct stat st {};
    // stat follows symbolic links, so STAT describes the target, whereas the listing below uses
    // lstat and describes the link itself.
    if (host && ::stat(host->c_str(), &st) == 0) {
        out.mode = st.st_mode;
        out.size = static_cast<std::uint32_t>(st.st_size);
        out.mtime = static_cast<std::uint32_t>(st.st_mtime);
    }
    return out;
}

std::string list_directory(const Phone& phone, std::string_view path) {
    std::string reply;
    auto host = phone.host_path(path);
    std::error_code ec;
    if (host && fs::is_directory(*host, ec)) {
        for (const auto& entry : fs::directory_iterator(*host, ec)) {
            struct stat st {};
            // An entry that cannot be examined, for instance because it has just been removed, is
            // left out and the listing goes on.
            if (::lstat(entry.path().c_str(), &st) != 0) continue;
            reply += sync_dent(st.st_mode, static_cast<std::uint32_t>(st.st_size),
                               static_cast<std::uint32_t>(st.st_mtime), entry.path().filename().string());
        }
    }
    // DONE is sent even when the path is no directory, so the host sees an empty listing and not a
    // failure.
    reply += sync_done();
    return reply;
}

}  // namespace

awaitable<void> run_sync_service(Phone& phone, std::shared_ptr<SimStream> stream) {
    SyncParser parser;
    // These two and the parser live across reads, because a push may arrive in many chunks.
    std::optional<SendTarget> receiving;  // between SEND and DONE
    std::string file;
    for (;;) {
        auto chunk = co_await stream->read();
        // A push that has not reached DONE is dropped here, since the phone gets the file only
        // then.
        if (!chunk) co_return;
        parser.feed(*chunk);
        // Replies to every complete request of this chunk; `last` ends the service after them.
        std::string reply;
        bool last = false;
        while (!last) {
            auto req = parser.next();
            if (!req) break;
            if (receiving) {
                if (req->id == "DATA") {
                    file += req->payload;
                } else if (req->id == "DONE") {
                    bool ok = phone.push_file(receiving->path, file, receiving->mode);
                    // Both are reset whether or not the push worked, so the next SEND starts with
                    // an empty file and the session continues after a refusal.
                    receiving.reset();
                    file.clear();
                    reply += ok ? sync_okay() : sync_fail("couldn't create file: Permission denied");
                } else {
                    reply += sync_fail("expected DATA or DONE");
                    last = true;
                }
            } else if (req->id == "STAT") {
                auto st = stat_phone_path(phone, req->payload);
                reply += sync_stat(st.mode, st.size, st.mtime);
            } else if (req->id == "LIST") {
                reply += list_directory(phone, req->payload);
            } else if (req->id == "SEND") {
                receiving = parse_send_target(req->payload);
                if (!receiving) {
                    reply += sync_fail("bad SEND request");
                    last = true;
                }
            } else if (req->id == "RECV") {
                auto data = phone.read_file(req->payload);
                if (!data) {
                    reply += sync_fail("No such file or directory");
                } else {
                    // A file of 150000 bytes goes out as chunks of 65536, 65536 and 18928; an
                    // empty file sends only DONE.
                    for (std::size_t pos = 0; pos < data->size(); pos += SYNC_DATA_MAX)
                        reply += sync_data(std::string_view(*data).substr(pos, SYNC_DATA_MAX));
                    reply += sync_done();
                }
            } else if (req->id == "QUIT") {
                // adb push waits for the phone to close after QUIT.
                last = true;
            } else {
                reply += sync_fail("unexpected " + req->id);
                last = true;
            }
        }
        // The parser also returns nullopt on a broken stream, so the error is looked at after the
        // loop, behind the replies to the valid requests before it.
        if (!last && !parser.error().empty()) {
            reply += sync_fail(parser.error());
            last = true;
        }
        bool sent = true;
        // Written before the close below, so replies gathered ahead of QUIT or a failure still go
        // out.
        if (!reply.empty()) sent = co_await stream->write(reply);
        if (last || !sent) {
            stream->close();
            co_return;
        }
    }
}

}  // namespace tessaro::sim::adb
