// The text forms and file names of the run log ("sessione-*.log") and of the
// history dump ("log-*.jsonl"), and the rotation of old run logs.
#pragma once

#include <cstddef>
#include <ctime>
#include <filesystem>
#include <string>

#include "logging/log_entry.hpp"

namespace tessaro::logging {

// "HH:MM:SS [LEVEL  ] serial-or-dash-padded-to-20 message\n", local time.
std::string run_log_line(const LogEntry& entry);

// "sessione-YYYYmmdd-HHMMSS.log" and "log-YYYYmmdd-HHMMSS.jsonl", local time.
std::string session_file_name(std::time_t when);
std::string history_file_name(std::time_t when);

// The entry as one JSON object with ", " between members and ": " after
// keys, UTF-8 unescaped, followed by a line feed.
std::string history_line(const LogEntry& entry);

// Deletes the oldest run logs in `dir` (by name, which sorts by time) so that
// `keep` of them remain. A file that vanished meanwhile is skipped; any other
// failure ends the rotation quietly.
void rotate_session_files(const std::filesystem::path& dir, std::size_t keep);

}  // namespace tessaro::logging
