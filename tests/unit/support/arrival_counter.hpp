// Test and bench helper (Linux): counts the files that land under one name
// in a folder. A store is saved through a temporary file renamed over it,
// so each save is one arrival.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>

namespace tessaro::test_support {

class ArrivalCounter {
 public:
  ArrivalCounter(const std::filesystem::path& dir, std::string name) : name_(std::move(name)) {
    std::filesystem::create_directories(dir);
    fd_ = inotify_init1(IN_NONBLOCK);
    // The other events keep apart the arrivals, which the kernel would
    // otherwise merge into one when they follow each other.
    inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE);
  }
  ~ArrivalCounter() { ::close(fd_); }
  ArrivalCounter(const ArrivalCounter&) = delete;
  ArrivalCounter& operator=(const ArrivalCounter&) = delete;

  // Every arrival since construction.
  int count() {
    alignas(inotify_event) char buffer[64 * 1024];
    while (true) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len && (event->mask & IN_MOVED_TO) && name_ == event->name) ++count_;
        at += sizeof(inotify_event) + event->len;
      }
    }
    return count_;
  }
  // The arrivals since the last call.
  int take() {
    const int before = count_;
    return count() - before;
  }

 private:
  std::string name_;
  int fd_ = -1;
  int count_ = 0;
};

}  // namespace tessaro::test_support
