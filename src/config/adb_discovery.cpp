// Choice of the adb executable.
#include "config/adb_discovery.hpp"

#include <sstream>
#include <system_error>

#include "core/json_text.hpp"
#include "core/process.hpp"
#include "platform/adb_discovery_platform.hpp"
#include "platform/paths.hpp"
#include "platform/utf8_path.hpp"

namespace tessaro::config {

namespace fs = std::filesystem;

// Paths travel as UTF-8 strings (settings, PowerShell's output): never let a
// std::string turn into a path implicitly.
using platform::path_from_utf8;
using platform::utf8_of;

namespace {

// Finds an adb executable and tests that it starts. One route tries fixed places in a set order
// and falls back on the bare name; another asks the system for running copies and filters the
// printed paths; a third turns a configured name or path into a file and runs it once. Failures
// come back as an empty string, false or an absent value. The query and the start test block the
// calling thread until the process ends or its limit passes.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Absolute, links resolved, lower-cased: how Windows compares paths.
std::string normalised(const fs::path& p) {
  std::error_code ec;
  // weakly_canonical also accepts a path whose last parts do not exist. On an error the path is
  // compared as it was given.
  fs::path full = fs::weakly_canonical(fs::absolute(p, ec), ec);
  if (ec) full = p;
  return core::to_lower(utf8_of(full.lexically_normal()));
}

// Both arguments must come from normalised(). A shared prefix is not enough: with the folder /tmp,
// /tmp/a/adb.exe lies under it, while /tmpfiles/adb.exe does not, as the next character is no
// separator.
bool is_under(const std::string& path, const std::string& folder) {
  if (folder.empty() || path.size() < folder.size() || path.compare(0, folder.size(), folder) != 0)
    return false;
  if (path.size() == folder.size()) return true;
  const char next = path[folder.size()];
  const char last = folder.back();
  return next == '/' || next == '\\' || last == '/' || last == '\\';
}

bool ends_with_adb_exe(const std::string& line) {
  static const std::string suffix = "adb.exe";
  return line.size() >= suffix.size() && core::to_lower(line.substr(line.size() - suffix.size())) == suffix;
}

}  // namespace

std::string find_bundled_adb_in(const AdbSearchPlaces& places) {
  if (places.packaged_resources) {
    auto candidate = *places.packaged_resources / "tools" / places.adb_file_name;
    if (is_file(candidate)) return utf8_of(candidate);
  }
  if (auto on_path = core::find_executable("adb")) return utf8_of(*on_path);
  if (!places.install_root.empty()) {
    auto candidate = places.install_root / "tools" / places.adb_file_name;
    if (is_file(candidate)) return utf8_of(candidate);
  }
  return "adb";
}

std::string find_bundled_adb() {
  AdbSearchPlaces places;
  if (platform::is_packaged()) places.packaged_resources = platform::resource_dir();
  places.install_root = platform::install_root();
  places.adb_file_name = platform::adb_file_name();
  return find_bundled_adb_in(places);
}

std::string select_running_adb(const std::vector<std::string>& lines, const std::string& exclude,
                               const fs::path& temp_dir) {
  // An empty exclude stays empty instead of being resolved as a path, and then excludes nothing.
  const std::string excluded = exclude.empty() ? std::string() : normalised(path_from_utf8(exclude));
  const std::string temp = normalised(temp_dir);
  for (const auto& raw : lines) {
    // A carriage return or a blank left at the end would defeat the suffix test below.
    std::string line = core::trim(raw);
    // A byte order mark, should the shell write one, is not part of the path.
    if (line.rfind("\xEF\xBB\xBF", 0) == 0) line = core::trim(line.substr(3));
    if (line.empty() || !ends_with_adb_exe(line) || !is_file(path_from_utf8(line))) continue;
    const std::string candidate = normalised(path_from_utf8(line));
    if (!excluded.empty() && candidate == excluded) continue;
    // Copies unpacked into the temporary folder (installers, other tools'
    // one-off runs) vanish at any moment.
    if (is_under(candidate, temp)) continue;
    // The printed spelling goes back, not the lower-cased form, which serves for comparison and
    // could name another file where case matters.
    return line;
  }
  return "";
}

std::string find_running_adb(const std::string& exclude) {
  auto command = platform::running_adb_query_command();
  if (!command) return "";
  core::ProcessOptions options;
  options.argv = *command;
  options.timeout = RUNNING_ADB_QUERY_LIMIT;
  auto result = core::run_process_blocking(std::move(options));
  if (result.start_failed || result.timed_out) return "";
  std::vector<std::string> lines;
  std::istringstream out(core::to_utf8_text(result.out));
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  return select_running_adb(lines, exclude, platform::temp_dir());
}

bool adb_executable_works(const std::string& path, std::chrono::milliseconds limit) {
  // A bare name is tested against the current folder here, not against PATH, which is why
  // resolve_working_adb looks it up first.
  if (path.empty() || !is_file(path_from_utf8(path))) return false;
  core::ProcessOptions options;
  options.argv = {path, "version"};
  options.timeout = limit;
  auto result = core::run_process_blocking(std::move(options));
  return !result.start_failed && !result.timed_out;
}

std::optional<fs::path> resolve_working_adb(const std::string& adb_path, std::chrono::milliseconds limit) {
  if (adb_path.empty()) return std::nullopt;
  fs::path candidate = path_from_utf8(adb_path);
  // "adb" has no parent path and is looked up on PATH; "./adb" has one and must be a file as it
  // stands.
  const bool bare_name = !candidate.has_parent_path();
  if (bare_name) {
    auto found = core::find_executable(adb_path);
    if (!found) return std::nullopt;
    candidate = *found;
  } else if (!is_file(candidate)) {
    return std::nullopt;
  }
  if (!adb_executable_works(utf8_of(candidate), limit)) return std::nullopt;
  return candidate;
}

}  // namespace tessaro::config
