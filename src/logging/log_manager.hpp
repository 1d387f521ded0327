// The central log: a bounded history, live subscriber queues, a throttle for
// repeating messages, the run log file and the history dump. Every thread may
// call it; subscribers' queues live on the service loop.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <deque>

#include <nlohmann/json_fwd.hpp>

#include "core/bounded_queue.hpp"
#include "logging/log_entry.hpp"

namespace tessaro::logging {

class LogManager {
 public:
  static constexpr std::size_t MAX_HISTORY = 2000;
  static constexpr std::size_t MAX_SESSION_FILES = 20;
  static constexpr std::size_t SUBSCRIBER_CAPACITY = 200;

  using Queue = core::BoundedQueue<LogEntry>;
  // Wall-clock seconds since the Unix epoch; replaceable for tests.
  using WallClock = std::function<double()>;

  explicit LogManager(WallClock clock = {});
  ~LogManager();
  LogManager(const LogManager&) = delete;
  LogManager& operator=(const LogManager&) = delete;

  // Stores, writes and hands out a new entry. With throttle_s > 0, a call
  // whose (message, serial) got through less than throttle_s seconds ago
  // leaves no trace and returns absent.
  std::optional<LogEntry> log(std::string message, LogLevel level = LogLevel::INFO, std::string serial = {},
                              double throttle_s = 0.0);
  std::optional<LogEntry> info(std::string message, std::string serial = {}, double throttle_s = 0.0);
  std::optional<LogEntry> warn(std::string message, std::string serial = {}, double throttle_s = 0.0);
  std::optional<LogEntry> error(std::string message, std::string serial = {}, double throttle_s = 0.0);
  std::optional<LogEntry> success(std::string message, std::string serial = {}, double throttle_s = 0.0);

  // A new queue (200 entries) on `loop`'s executor. Entries logged from any
  // thread are posted to that executor; one that finds the queue full is
  // dropped for this subscriber alone. Unsubscribe before the loop ends.
  std::shared_ptr<Queue> subscribe(core::Executor loop);
  // Ignores a queue that is not subscribed.
  void unsubscribe(const std::shared_ptr<Queue>& queue);

  // The newest `limit` entries in JSON form, oldest first; 0 (or a negative
  // limit) returns the whole history.
  nlohmann::ordered_json history(int limit = 200) const;

  // Opens this run's log file in `logs_dir` (default CONFIG_DIR/logs) after
  // deleting the oldest run logs beyond 19. Absent on failure; logging then
  // goes on in memory and to subscribers.
  std::optional<std::filesystem::path> start_session_file(std::optional<std::filesystem::path> logs_dir = std::nullopt);
  // The run log's path, still known after close_session_file.
  std::optional<std::filesystem::path> session_file() const;
  void close_session_file();

  // Writes the whole history as JSON Lines to "log-*.jsonl" in `logs_dir`
  // (default CONFIG_DIR/logs). Absent on failure.
  std::optional<std::filesystem::path> save_to_file(std::optional<std::filesystem::path> logs_dir = std::nullopt);

 private:
  struct Subscriber {
    std::shared_ptr<Queue> queue;
    // Entries posted to the loop but not yet offered to the queue: bounds
    // what a stalled loop can pile up to the queue's own capacity.
    std::shared_ptr<std::atomic<std::size_t>> in_flight;
  };

  void deliver(const Subscriber& subscriber, const LogEntry& entry);
  void write_line(const LogEntry& entry);

  WallClock clock_;
  mutable std::mutex mutex_;
  std::deque<LogEntry> entries_;
  std::vector<Subscriber> subscribers_;
  std::map<std::pair<std::string, std::string>, double> throttle_;
  std::optional<std::ofstream> file_;
  std::optional<std::filesystem::path> file_path_;
};

// `logs`: the one instance of the process.
LogManager& logs();

}  // namespace tessaro::logging

namespace tessaro {
using logging::logs;
}  // namespace tessaro
