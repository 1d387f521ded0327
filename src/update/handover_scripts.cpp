#include "update/handover_scripts.hpp"

#include <cstdio>
#include <fstream>

#include <fmt/format.h>

#include "platform/run_temp_dir.hpp"
#include "platform/utf8_path.hpp"

namespace tessaro::update {

namespace fs = std::filesystem;

namespace {

// The byte-wise search works for UTF-8, because the bytes of a multi-byte character never equal an
// ASCII one. `error` is left alone on success.
bool path_free_of(const std::string& path, std::string_view forbidden, std::string& error) {
  if (path.empty()) {
    error = "percorso vuoto";
    return false;
  }
  for (char c : path) {
    if (c == '\n' || c == '\r' || forbidden.find(c) != std::string_view::npos) {
      error = "percorso non utilizzabile nello script: " + path;
      return false;
    }
  }
  return true;
}

// The restart line applies only to a known path other than the installer's.
bool restarts(const std::string& installer, const std::optional<std::string>& restart_path) {
  return restart_path && !restart_path->empty() && *restart_path != installer;
}

// Binary mode keeps the line ends as given; text mode on Windows would turn "\r\n" into "\r\r\n".
// Testing after close lets one check cover opening, writing and the final flush.
std::optional<fs::path> write_script(const fs::path& path, const std::string& text, std::string& error) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    error = "scrittura non riuscita: " + platform::utf8_of(path);
    return std::nullopt;
  }
  return path;
}

}  // namespace

bool path_fits_windows_script(const std::string& path, std::string& error) {
  return path_free_of(path, "\"%", error);
}

bool path_fits_shell_script(const std::string& path, std::string& error) {
  return path_free_of(path, "\"$`\\", error);
}

std::vector<std::string> windows_bat_lines(const std::string& installer, const std::vector<std::string>& silent_args,
                                           const std::optional<std::string>& restart_path,
                                           std::optional<int> old_pid) {
  std::vector<std::string> lines{"@echo off", "title Tessaro Updater"};
  if (old_pid) lines.push_back(fmt::format("taskkill /F /T /PID {} 2>nul", *old_pid));
  lines.push_back("taskkill /F /T /IM Tessaro.exe 2>nul");
  lines.push_back(":wait");
  // `find` sets errorlevel 0 while the program is still listed, and the ping serves as a pause of
  // about a second between checks. Windows does not let a running executable be overwritten, so
  // the copy or install must wait.
  lines.push_back("tasklist /FI \"IMAGENAME eq Tessaro.exe\" 2>nul | find /I \"Tessaro.exe\" >nul");
  lines.push_back("if %errorlevel%==0 (");
  lines.push_back("    ping -n 2 127.0.0.1 >nul");
  lines.push_back("    goto wait");
  lines.push_back(")");
  if (restarts(installer, restart_path) && silent_args.empty()) {
    // A portable executable replaces the running one.
    lines.push_back(fmt::format("copy /Y \"{}\" \"{}\" >nul", installer, *restart_path));
  } else {
    // `start` takes its first quoted argument as a window title, hence the empty pair before the
    // path. /wait holds back the restart and the deletion until the installer ends.
    lines.push_back(fmt::format("start /wait \"\" \"{}\" {}", installer, fmt::join(silent_args, " ")));
  }
  if (restarts(installer, restart_path)) lines.push_back(fmt::format("start \"\" \"{}\"", *restart_path));
  lines.push_back(fmt::format("del /F /Q \"{}\" 2>nul", installer));
  // %~f0 is the batch file's own full path. cmd reads the file as it runs, so this has to be the
  // last line.
  lines.push_back("del /F /Q \"%~f0\" 2>nul");
  return lines;
}

std::string windows_vbs_line(const std::string& bat_path) {
  return fmt::format("CreateObject(\"Wscript.Shell\").Run \"cmd /c call \"\"{}\"\"\", 0, False", bat_path);
}

std::vector<std::string> linux_sh_lines(const std::string& installer, const std::optional<std::string>& restart_path,
                                        std::optional<int> old_pid) {
  std::vector<std::string> lines{"#!/bin/bash"};
  if (old_pid) {
    // The old program must be gone before the new one starts: a new one
    // that finds it running ends at once. It gets 30 s to end by itself
    // (a zombie counts as ended), then it is killed.
    lines.push_back(fmt::format("for ((i = 0; i < 300; i++)); do"));
    lines.push_back(fmt::format("    kill -0 {} 2>/dev/null || break", *old_pid));
    lines.push_back(fmt::format("    [[ \"$(< /proc/{}/stat)\" == *\") Z \"* ]] 2>/dev/null && break", *old_pid));
    lines.push_back("    sleep 0.1");
    lines.push_back("done");
    lines.push_back(fmt::format("kill -9 {} 2>/dev/null", *old_pid));
  }
  // Run by bash, never executed: the temporary folder may be mounted noexec.
  lines.push_back(fmt::format("bash \"{}\"", installer));
  lines.push_back(fmt::format("rm -f \"{}\" \"{}.json\"", installer, installer));
  lines.push_back("rm -f \"$0\"");
  // The script becomes the new program, which so outlives nothing of ours.
  if (restarts(installer, restart_path)) {
    lines.push_back(fmt::format("exec \"{}\" </dev/null >/dev/null 2>&1", *restart_path));
  }
  return lines;
}

// The last line gets its end too: "a" and "b" with "\n" give "a\nb\n".
std::string join_lines(const std::vector<std::string>& lines, const char* line_end) {
  std::string text;
  for (const auto& line : lines) text += line + line_end;
  return text;
}

std::optional<fs::path> _make_windows_bat(const fs::path& folder, const std::string& installer,
                                          const std::vector<std::string>& silent_args,
                                          const std::optional<std::string>& restart_path, std::optional<int> old_pid,
                                          std::string& error) {
  if (!path_fits_windows_script(installer, error)) return std::nullopt;
  if (restart_path && !path_fits_windows_script(*restart_path, error)) return std::nullopt;
  for (const auto& arg : silent_args) {
    // Arguments enter the script unquoted and may carry their own quotes, so only '%' and line
    // breaks are refused. An empty one is replaced by a space for the check, which would otherwise
    // reject it as an empty path.
    if (!path_free_of(arg.empty() ? std::string(" ") : arg, "%", error)) return std::nullopt;
  }
  return write_script(folder / WINDOWS_BAT_NAME,
                      join_lines(windows_bat_lines(installer, silent_args, restart_path, old_pid), "\r\n"), error);
}

std::optional<fs::path> _make_windows_vbs(const fs::path& folder, const fs::path& bat, std::string& error) {
  const std::string bat_text = platform::utf8_of(bat);
  // The path is checked here as well, since a quote in it would end the VBScript string early.
  if (!path_fits_windows_script(bat_text, error)) return std::nullopt;
  return write_script(folder / WINDOWS_VBS_NAME, windows_vbs_line(bat_text) + "\r\n", error);
}

std::optional<fs::path> _make_linux_sh(const fs::path& folder, const std::string& installer,
                                       const std::optional<std::string>& restart_path, std::optional<int> old_pid,
                                       std::string& error) {
  if (!path_fits_shell_script(installer, error)) return std::nullopt;
  if (restart_path && !path_fits_shell_script(*restart_path, error)) return std::nullopt;
  // A new file under a name nobody can guess; bash reads it, so it needs
  // no execute bit.
  fs::path path;
  std::error_code ec;
  std::FILE* out = platform::create_unique_file(folder, "tessaro_update", ".sh", path, ec);
  if (!out) {
    error = "scrittura non riuscita: " + ec.message();
    return std::nullopt;
  }
  const std::string text = join_lines(linux_sh_lines(installer, restart_path, old_pid), "\n");
  const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  if (std::fclose(out) != 0 || !written) {
    fs::remove(path, ec);
    error = "scrittura non riuscita: " + platform::utf8_of(path);
    return std::nullopt;
  }
  return path;
}

}  // namespace tessaro::update
