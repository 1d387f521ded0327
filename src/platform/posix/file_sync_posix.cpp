// POSIX: O_EXCL creation and fsync.
#include "platform/file_sync.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tessaro::platform {

std::FILE* open_new_file(const std::filesystem::path& path, bool owner_only, std::error_code& ec) {
    // O_EXCL makes the existence check and the creation one step, so two racing callers cannot
    // both succeed. The umask still narrows the mode: 0666 under 022 becomes 0644.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, owner_only ? 0600 : 0666);
    if (fd < 0) {
        ec = std::error_code(errno, std::generic_category());
        return nullptr;
    }
    std::FILE* file = ::fdopen(fd, "wb");
    if (!file) {
        // Read before close(), which may overwrite errno.
        ec = std::error_code(errno, std::generic_category());
        ::close(fd);
    }
    return file;
}

bool sync_file(std::FILE* file) { return ::fsync(::fileno(file)) == 0; }

}  // namespace tessaro::platform
