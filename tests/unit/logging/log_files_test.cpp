// Run-log and history-dump formats, file names, rotation, and the manager's
// handling of both files.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging/log_files.hpp"
#include "logging/log_manager.hpp"
#include "log_test_support.hpp"

namespace tessaro::logging {
namespace {

namespace fs = std::filesystem;

using LogFiles = test::LogTest;

// Compares the log formatters with exact strings, then runs LogManager on real files below the
// fixture's dir(). Time comes from the fixture's `now`, which the manager reads through clock(),
// so tests move it to fix both line times and file names. Messages go to the in-memory history
// and, between start_session_file and close_session_file, also to the run log; save_to_file writes
// the history out separately.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // directory_iterator gives entries in no specified order, so without sorting the comparison with
  // a list could fail at random.
  std::sort(names.begin(), names.end());
  return names;
}

// The level is padded to 7 characters and the serial to 20, with "-" for an empty one, then comes
// one space. "R58M123ABC" has 10 characters, so 11 spaces follow it. A line break inside the
// message is kept, and the second line gets no prefix.
TEST_F(LogFiles, RunLogLinesHaveFixedColumns) {
  struct Case {
    LogLevel level;
    const char* serial;
    const char* message;
    const char* line;
  };
  const Case cases[] = {
      {LogLevel::INFO, "", "Tessaro avviato", "14:03:27 [INFO   ] -                    Tessaro avviato\n"},
      {LogLevel::WARN, "R58M123ABC", "ADB lento", "14:03:27 [WARN   ] R58M123ABC           ADB lento\n"},
      {LogLevel::ERROR, "emulator-5554", "x", "14:03:27 [ERROR  ] emulator-5554        x\n"},
      {LogLevel::SUCCESS, "", "fatto", "14:03:27 [SUCCESS] -                    fatto\n"},
      // A 24-character serial is written whole and pushes the message 4 columns right.
      {LogLevel::INFO, "192.168.100.200:5555abcd", "m", "14:03:27 [INFO   ] 192.168.100.200:5555abcd m\n"},
      {LogLevel::INFO, "", "riga uno\nriga due", "14:03:27 [INFO   ] -                    riga uno\nriga due\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run_log_line(LogEntry{now, c.level, c.serial, c.message}), c.line) << c.message;
}

// nlohmann's default dump puts no space after commas and colons, so these lines pin a format of
// their own. In the raw strings \n is the two-character JSON escape; the real line end is the
// ordinary literal that follows.
TEST_F(LogFiles, HistoryLinesUseSpacedSeparatorsAndUnescapedUtf8) {
  struct Case {
    LogEntry entry;
    const char* line;
  };
  const Case cases[] = {
      {{1741162022.5, LogLevel::INFO, "", "Tessaro avviato"},
       R"({"ts": 1741162022.5, "level": "info", "serial": "", "message": "Tessaro avviato"})"
       "\n"},
      {{1741162022.125, LogLevel::SUCCESS, "R58M1", "perché \"ok\"\nfine"},
       R"({"ts": 1741162022.125, "level": "success", "serial": "R58M1", "message": "perché \"ok\"\nfine"})"
       "\n"},
      // Invalid UTF-8 from a phone's output is replaced, not fatal.
      {{1.5, LogLevel::ERROR, "", "bad \xff byte"},
       "{\"ts\": 1.5, \"level\": \"error\", \"serial\": \"\", \"message\": \"bad \xEF\xBF\xBD byte\"}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(history_line(c.entry), c.line);
}

// 1741165622 is 09:07:02 in UTC, so these names hold with the local zone at offset zero.
TEST_F(LogFiles, FileNamesCarryTheLocalStartTime) {
  EXPECT_EQ(session_file_name(1741165622), "sessione-20250305-090702.log");
  EXPECT_EQ(history_file_name(1741165622), "log-20250305-090702.jsonl");
}

TEST_F(LogFiles, OpeningTheRunLogKeepsTheNewest19OldOnes) {
  struct Case {
    int existing;
    int deleted;
  };
  // The new file makes 20 with the 19 kept, so the number deleted is existing minus 19 and not
  // below zero: 25 gives 6, 20 gives 1.
  for (const auto c : {Case{25, 6}, Case{20, 1}, Case{19, 0}, Case{5, 0}}) {
    // A folder for each row, so files left by one row are not counted in the next.
    const auto logs_dir = dir() / fmt::format("logs-{}", c.existing);
    std::vector<std::string> old;
    for (int i = 0; i < c.existing; ++i) {
      // The two-digit index stands in the seconds, so name order is also age order and the first
      // entries of `old` are the ones to go.
      old.push_back(fmt::format("sessione-20240101-0000{:02}.log", i));
      write_text(logs_dir / old.back(), "vecchio\n");
    }
    // Neither this history dump nor the note below has the name of a run log, so both must survive
    // and must not count towards the limit.
    write_text(logs_dir / "log-20240101-000000.jsonl", "");
    write_text(logs_dir / "appunti.log", "");

    LogManager manager(clock());
    const auto path = manager.start_session_file(logs_dir);
    ASSERT_TRUE(path);
    EXPECT_EQ(path->filename(), "sessione-20250305-140327.log");

    // Skips the oldest c.deleted names; what remains is the newest part of the list.
    std::vector<std::string> expected(old.begin() + c.deleted, old.end());
    expected.insert(expected.end(), {"appunti.log", "log-20240101-000000.jsonl", "sessione-20250305-140327.log"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(logs_dir), expected) << c.existing << " run logs before";
  }
}

TEST_F(LogFiles, RunLogReceivesEachLineUntilClosed) {
  LogManager manager(clock());
  const auto path = manager.start_session_file(dir() / "logs");
  ASSERT_TRUE(path);
  manager.info("primo");
  // Each line reaches the file at once, before anything is closed.
  EXPECT_EQ(read_text(*path), "14:03:27 [INFO   ] -                    primo\n");
  // Moves the clock to 14:03:28, which shows that each line takes the time of its own message and
  // not that of the file.
  now += 1;
  manager.success("secondo", "R58M1");
  manager.close_session_file();
  manager.warn("dopo la chiusura");
  manager.close_session_file();  // a second close does nothing

  EXPECT_EQ(read_text(*path),
            "14:03:27 [INFO   ] -                    primo\n"
            "14:03:28 [SUCCESS] R58M1                secondo\n");
  // The path stays available after closing, so the finished log can still be located.
  EXPECT_EQ(manager.session_file(), path);
  // The message sent after closing is missing from the file but present in memory. Asking for 0
  // entries returns all of them here, not an empty list.
  EXPECT_EQ(manager.history(0).size(), 3u);
}

// Names have a resolution of one second and the clock stands still, so both managers arrive at the
// same file. The second must append, or the line of the first would be lost.
TEST_F(LogFiles, RunLogStartedInTheSameSecondIsContinued) {
  const auto logs_dir = dir() / "logs";
  {
    LogManager first(clock());
    ASSERT_TRUE(first.start_session_file(logs_dir));
    first.info("uno");
  }
  LogManager second(clock());
  const auto path = second.start_session_file(logs_dir);
  ASSERT_TRUE(path);
  second.info("due");
  EXPECT_EQ(read_text(*path),
            "14:03:27 [INFO   ] -                    uno\n"
            "14:03:27 [INFO   ] -                    due\n");
}

TEST_F(LogFiles, UncreatableLogsFolderLeavesLoggingInMemory) {
  // A regular file in the place of a parent folder makes creating "logs" below it fail.
  write_text(dir() / "blocker", "a file where a folder should be");
  LogManager manager(clock());
  boost::asio::io_context loop;
  auto queue = manager.subscribe(loop.get_executor());

  EXPECT_EQ(manager.start_session_file(dir() / "blocker" / "logs"), std::nullopt);
  EXPECT_EQ(manager.session_file(), std::nullopt);
  EXPECT_TRUE(manager.info("ancora qui"));
  // The subscriber was registered with this loop's executor, so the loop gets a turn to run
  // pending deliveries before the queue is checked.
  loop.poll();
  // Just the message itself: the failed start added no entry of its own.
  EXPECT_EQ(manager.history(0).size(), 1u);
  ASSERT_EQ(queue->size(), 1u);
  EXPECT_EQ(queue->try_pop()->message, "ancora qui");
  // The dump reports the same failure through an empty result and leaves the caller running.
  EXPECT_EQ(manager.save_to_file(dir() / "blocker" / "logs"), std::nullopt);
  manager.unsubscribe(queue);
}

// Called without a folder, the run log and the dump must agree on the same default one.
TEST_F(LogFiles, DefaultFolderIsLogsInTheConfigurationDirectory) {
  LogManager manager(clock());
  const auto path = manager.start_session_file();
  ASSERT_TRUE(path);
  EXPECT_EQ(path->parent_path(), dir() / "home" / ".tessaro" / "logs");
  const auto dump = manager.save_to_file();
  ASSERT_TRUE(dump);
  EXPECT_EQ(dump->parent_path(), dir() / "home" / ".tessaro" / "logs");
}

TEST_F(LogFiles, SavedHistoryHoldsEveryEntryOldestFirstAndReplacesTheFile) {
  LogManager manager(clock());
  const auto logs_dir = dir() / "logs";
  // Has the very name the dump will get, so appending instead of replacing would leave this text
  // at the top.
  write_text(logs_dir / "log-20250305-140327.jsonl", "contenuto precedente che deve sparire\n");
  now = 1741162022.5;
  manager.info("Tessaro avviato");
  now = 1741162023.0;
  manager.error("Errore su R58M1", "R58M1");
  // The file name takes the time of saving, with the fraction dropped (14:03:27), while the
  // entries keep the earlier times they were logged at.
  now = 1741183407.25;
  const auto path = manager.save_to_file(logs_dir);
  ASSERT_TRUE(path);
  EXPECT_EQ(path->filename(), "log-20250305-140327.jsonl");
  // A whole second is still written with ".0", so "ts" is a floating-point number in every line.
  EXPECT_EQ(read_text(*path),
            "{\"ts\": 1741162022.5, \"level\": \"info\", \"serial\": \"\", \"message\": \"Tessaro avviato\"}\n"
            "{\"ts\": 1741162023.0, \"level\": \"error\", \"serial\": \"R58M1\", \"message\": \"Errore su R58M1\"}\n");
}

}  // namespace
}  // namespace tessaro::logging
