// The central log.
#include "logging/log_manager.hpp"

#include <cmath>
#include <ctime>
#include <system_error>

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "config/config_dir.hpp"
#include "core/json_text.hpp"
#include "logging/log_files.hpp"

namespace tessaro::logging {

namespace fs = std::filesystem;

namespace {

// Collects log entries from any thread in a bounded history and passes each one to the session
// file, if open, and to the subscribers' queues. The level helpers all go through log, which does
// this under one mutex, so history, file and posts share one order. Subscribers receive entries on
// their own executor, not in the logging call. Lines reach a session file only after
// start_session_file, while save_to_file writes the history held in memory at any time.
fs::path logs_folder(const std::optional<fs::path>& logs_dir) {
  return logs_dir ? *logs_dir : config::config_dir() / config::LOGS_DIR_NAME;
}

std::time_t whole_seconds(double t) { return static_cast<std::time_t>(std::floor(t)); }

}  // namespace

LogManager::LogManager(WallClock clock)
    : clock_(clock ? std::move(clock) : WallClock(core::wall_clock_seconds)) {}

LogManager::~LogManager() { close_session_file(); }

// Returns the stored entry, or nothing when throttled. A throttled message leaves no trace in
// history, file or queues.
std::optional<LogEntry> LogManager::log(std::string message, LogLevel level, std::string serial, double throttle_s) {
  std::lock_guard lock(mutex_);
  if (throttle_s > 0) {
    const double now = clock_();
    // The key copies both strings because they are moved into the entry later. The level is not
    // part of it, so the same text at another level is throttled too.
    auto key = std::make_pair(message, serial);
    auto it = throttle_.find(key);
    // The time is renewed only when a message passes. With a throttle of 10 seconds and a message
    // at 0, 6 and 11, the one at 6 is dropped and the one at 11 passes.
    if (it != throttle_.end() && now - it->second < throttle_s) return std::nullopt;
    throttle_.insert_or_assign(std::move(key), now);
  }
  LogEntry entry{clock_(), level, std::move(serial), std::move(message)};
  entries_.push_back(entry);
  if (entries_.size() > MAX_HISTORY) entries_.pop_front();
  write_line(entry);
  for (const auto& subscriber : subscribers_) deliver(subscriber, entry);
  return entry;
}

std::optional<LogEntry> LogManager::info(std::string message, std::string serial, double throttle_s) {
  return log(std::move(message), LogLevel::INFO, std::move(serial), throttle_s);
}
std::optional<LogEntry> LogManager::warn(std::string message, std::string serial, double throttle_s) {
  return log(std::move(message), LogLevel::WARN, std::move(serial), throttle_s);
}
std::optional<LogEntry> LogManager::error(std::string message, std::string serial, double throttle_s) {
  return log(std::move(message), LogLevel::ERROR, std::move(serial), throttle_s);
}
std::optional<LogEntry> LogManager::success(std::string message, std::string serial, double throttle_s) {
  return log(std::move(message), LogLevel::SUCCESS, std::move(serial), throttle_s);
}

void LogManager::deliver(const Subscriber& subscriber, const LogEntry& entry) {
  // Always posted, even from the loop's own thread: the queue is not
  // thread-safe, and a consumer woken inline could log back into this lock.
  if (subscriber.in_flight->load() >= subscriber.queue->capacity()) return;
  // Counts entries posted but not yet run, so a stalled loop cannot pile up more than a queue's
  // capacity of them; beyond that, new entries are dropped for this subscriber.
  subscriber.in_flight->fetch_add(1);
  // The handler owns copies of both pointers and the entry, so it stays valid after an
  // unsubscribe.
  boost::asio::post(subscriber.queue->get_executor(),
                    [queue = subscriber.queue, in_flight = subscriber.in_flight, entry] {
                      in_flight->fetch_sub(1);
                      queue->try_push(entry);
                    });
}

std::shared_ptr<LogManager::Queue> LogManager::subscribe(core::Executor loop) {
  auto queue = std::make_shared<Queue>(std::move(loop), SUBSCRIBER_CAPACITY);
  std::lock_guard lock(mutex_);
  subscribers_.push_back({queue, std::make_shared<std::atomic<std::size_t>>(0)});
  return queue;
}

void LogManager::unsubscribe(const std::shared_ptr<Queue>& queue) {
  std::lock_guard lock(mutex_);
  std::erase_if(subscribers_, [&](const Subscriber& s) { return s.queue == queue; });
}

nlohmann::ordered_json LogManager::history(int limit) const {
  std::lock_guard lock(mutex_);
  std::size_t count = entries_.size();
  // A limit of zero or less means the whole history. With 5 entries and a limit of 2, the last two
  // come back, oldest first.
  if (limit > 0 && static_cast<std::size_t>(limit) < count) count = static_cast<std::size_t>(limit);
  auto out = nlohmann::ordered_json::array();
  for (auto it = entries_.end() - static_cast<std::ptrdiff_t>(count); it != entries_.end(); ++it)
    out.push_back(it->to_dict());
  return out;
}

// Expects the caller to hold the mutex, as log does.
void LogManager::write_line(const LogEntry& entry) {
  if (!file_) return;
  *file_ << run_log_line(entry);
  file_->flush();  // the file must stay complete if the process dies
  file_->clear();  // a failed write loses that line only
}

std::optional<fs::path> LogManager::start_session_file(std::optional<fs::path> logs_dir) {
  std::lock_guard lock(mutex_);
  // The previous file is closed before anything can fail, so after a failed start no session file
  // is open.
  if (file_) file_->close();
  file_.reset();
  file_path_.reset();

  const fs::path dir = logs_folder(logs_dir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::nullopt;
  // One slot is left for the file about to be opened.
  rotate_session_files(dir, MAX_SESSION_FILES - 1);

  const fs::path path = dir / session_file_name(whole_seconds(clock_()));
  // Append mode keeps the earlier lines when two starts fall in the same second and so share a
  // name.
  std::ofstream file(path, std::ios::out | std::ios::app | std::ios::binary);
  if (!file.is_open()) return std::nullopt;
  file_.emplace(std::move(file));
  file_path_ = path;
  return path;
}

std::optional<fs::path> LogManager::session_file() const {
  std::lock_guard lock(mutex_);
  return file_path_;
}

void LogManager::close_session_file() {
  std::lock_guard lock(mutex_);
  if (!file_) return;
  file_->flush();
  file_->close();
  file_.reset();
}

std::optional<fs::path> LogManager::save_to_file(std::optional<fs::path> logs_dir) {
  std::deque<LogEntry> snapshot;
  double now = 0;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock and written after its release, so slow disk writes do not hold up
    // threads that log.
    snapshot = entries_;
    now = clock_();
  }
  const fs::path dir = logs_folder(logs_dir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::nullopt;
  const fs::path path = dir / history_file_name(whole_seconds(now));
  std::ofstream file(path, std::ios::out | std::ios::trunc | std::ios::binary);
  if (!file.is_open()) return std::nullopt;
  for (const auto& entry : snapshot) file << history_line(entry);
  // Closing flushes the buffer, so the check after it also catches errors in the last write.
  file.close();
  if (file.fail()) return std::nullopt;
  return path;
}

// Built on first use, and C++ makes that initialisation thread-safe.
LogManager& logs() {
  static LogManager instance;
  return instance;
}

}  // namespace tessaro::logging
