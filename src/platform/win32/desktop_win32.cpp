// Windows desktop services: the named mutex, MessageBoxW, the shell's open
// verb, the per-user Run key, and the end of every child tree at exit.
#include "platform/desktop.hpp"

#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "platform/env_var.hpp"
#include "platform/paths.hpp"
#include "platform/process_launch.hpp"
#include "platform/win32/child_jobs.hpp"
#include "platform/win32/command_line_quote.hpp"
#include "platform/win32/wide_text.hpp"

namespace tessaro::platform {

namespace {

using win32::to_wide;

constexpr const wchar_t* INSTANCE_MUTEX = L"Global\\Tessaro_Mutex";
constexpr const wchar_t* RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* RUN_VALUE = L"Tessaro";
constexpr UINT MESSAGE_STYLE = 0x40040;  // MB_OK | MB_ICONINFORMATION | MB_TOPMOST

// Held for the life of the process and never closed: the system releases
// the mutex when the process ends.
HANDLE g_instance_mutex = nullptr;

// Every process whose parent chain leads to this one, from a snapshot. The
// console host of our own console is left alone: we did not start it, and
// ending it would take this process's console (and Ctrl+C) with it.
std::set<DWORD> descendants_of(DWORD root) {
  std::map<DWORD, DWORD> parents;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return {};
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ParentProcessID == root && lstrcmpiW(entry.szExeFile, L"conhost.exe") == 0) continue;
    parents[entry.th32ProcessID] = entry.th32ParentProcessID;
  }
  CloseHandle(snapshot);
  std::set<DWORD> found;
  bool grew = true;
  while (grew) {
    grew = false;
    for (const auto& [pid, ppid] : parents) {
      // Pids are reused: a process is only a descendant while its parent
      // pid names one of ours, and never this process itself.
      if (pid != root && (ppid == root || found.count(ppid)) && !found.count(pid)) {
        found.insert(pid);
        grew = true;
      }
    }
  }
  return found;
}

// The program found on the search path and the command line that starts
// it; nullopt with `error` set when the program cannot be found.
struct ResolvedCommand {
  std::filesystem::path exe;
  std::wstring command_line;
};

std::optional<ResolvedCommand> resolve_command(const std::vector<std::string>& argv, std::string& error) {
  if (argv.empty()) {
    error = "comando vuoto";
    return std::nullopt;
  }
  auto exe = find_program(argv[0]);
  if (!exe) {
    error = "programma non trovato: " + argv[0];
    return std::nullopt;
  }
  std::vector<std::string> args = argv;
  args[0] = win32::path_to_utf8(*exe);
  return ResolvedCommand{*exe, to_wide(win32::join_command_line(args))};
}

// Runs a system tool without a console window and waits for it (killed
// after `limit_ms`); its output goes to the hidden console, i.e. nowhere.
// False with `error` set only when it could not be started.
bool run_hidden_and_wait(const std::vector<std::string>& argv, DWORD limit_ms, std::string& error) {
  auto command = resolve_command(argv, error);
  if (!command) return false;
  const std::filesystem::path& exe = command->exe;
  std::wstring& command_line = command->command_line;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.c_str(), command_line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &si, &pi)) {
    error = win32::last_error_text();
    return false;
  }
  CloseHandle(pi.hThread);
  if (WaitForSingleObject(pi.hProcess, limit_ms) != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 1);
  CloseHandle(pi.hProcess);
  return true;
}

void terminate_pid(DWORD pid) {
  if (HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, pid)) {
    TerminateProcess(h, win32::KILLED_EXIT_CODE);
    CloseHandle(h);
  }
}

}  // namespace

InstanceGuard acquire_single_instance(const std::filesystem::path&, std::string& error) {
  HANDLE mutex = CreateMutexW(nullptr, TRUE, INSTANCE_MUTEX);
  const DWORD last = GetLastError();
  if (!mutex) {
    error = win32::error_text(last);
    return InstanceGuard::failed;
  }
  g_instance_mutex = mutex;
  if (last == ERROR_ALREADY_EXISTS) return InstanceGuard::already_running;
  return InstanceGuard::acquired;
}

bool show_message_box(const std::string& text) {
  return MessageBoxW(nullptr, to_wide(text).c_str(), L"Tessaro", MESSAGE_STYLE) != 0;
}

bool open_default_browser(const std::string& url) {
  // TESSARO_BROWSER names the program that opens the dashboard; "none" (or
  // an empty value) opens nothing, for machines without a desktop.
  if (const auto custom = env_var("TESSARO_BROWSER")) {
    if (custom->empty() || *custom == "none") return true;
    std::string error;
    return spawn_detached({*custom, url}, error);
  }
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", to_wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  return result > 32;
}

std::optional<ScreenBounds> virtual_screen_bounds(std::string& error) {
  ScreenBounds b;
  b.x = GetSystemMetrics(SM_XVIRTUALSCREEN);
  b.y = GetSystemMetrics(SM_YVIRTUALSCREEN);
  b.width = GetSystemMetrics(SM_CXVIRTUALSCREEN);
  b.height = GetSystemMetrics(SM_CYVIRTUALSCREEN);
  if (b.width <= 0 || b.height <= 0) {
    error = "dimensioni dello schermo virtuale non disponibili";
    return std::nullopt;
  }
  return b;
}

bool spawn_detached(const std::vector<std::string>& argv, std::string& error) {
  auto command = resolve_command(argv, error);
  if (!command) return false;
  const std::filesystem::path& exe = command->exe;
  std::wstring& command_line = command->command_line;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // Nothing inherited, no console: its output has nowhere to go. Outside any
  // job of ours, so it outlives this process (the update hand-over relies on it).
  const DWORD flags = CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP;
  BOOL ok = CreateProcessW(exe.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                           flags | CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr, &si, &pi);
  if (!ok && GetLastError() == ERROR_ACCESS_DENIED) {
    // A job around us that forbids breaking away: start it inside.
    ok = CreateProcessW(exe.c_str(), command_line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si,
                        &pi);
  }
  if (!ok) {
    error = argv[0] + ": " + win32::last_error_text();
    return false;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

bool has_display() { return true; }

RunAtBootResult set_run_at_boot(bool enabled, std::string& error) {
  HKEY key = nullptr;
  LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, nullptr, 0, KEY_SET_VALUE | KEY_QUERY_VALUE,
                                   nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) {
    error = win32::error_text(static_cast<DWORD>(status));
    return RunAtBootResult::failed;
  }
  RunAtBootResult result = RunAtBootResult::changed;
  if (enabled) {
    // Quoted, so that a path with spaces starts this program and not a
    // prefix of it; no arguments, so a start at login uses the settings.
    const std::wstring command = L"\"" + executable_path().native() + L"\"";
    status = RegSetValueExW(key, RUN_VALUE, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                            static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
  } else {
    status = RegDeleteValueW(key, RUN_VALUE);
    if (status == ERROR_FILE_NOT_FOUND) {
      status = ERROR_SUCCESS;
      result = RunAtBootResult::unchanged;
    }
  }
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) {
    error = win32::error_text(static_cast<DWORD>(status));
    return RunAtBootResult::failed;
  }
  return result;
}

void cleanup_children(std::string& errors) {
  const DWORD self = GetCurrentProcessId();
  try {
    // Windows has no gentle request to end a console program: the trees in
    // our jobs are ended at once, then whatever else descends from us.
    win32::kill_all_child_trees();
    for (DWORD pid : descendants_of(self)) terminate_pid(pid);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::set<DWORD> alive = descendants_of(self);
    while (!alive.empty() && std::chrono::steady_clock::now() < deadline) {
      Sleep(50);
      alive = descendants_of(self);
    }
    for (DWORD pid : alive) terminate_pid(pid);
  } catch (const std::exception& e) {
    errors += std::string("Errore cleanup processi: ") + e.what() + "\n";
  }

  // The system's own tool as well, for children started outside the runner.
  std::string error;
  if (!run_hidden_and_wait({"taskkill", "/F", "/FI", "PARENT eq " + std::to_string(self)}, 15000, error)) {
    errors += "Errore taskkill: " + error + "\n";
  }
}

void exit_now(int status) {
  std::fflush(nullptr);
  // The instance mutex and the kill-on-close jobs go with the process.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  _exit(status);
}

}  // namespace tessaro::platform
