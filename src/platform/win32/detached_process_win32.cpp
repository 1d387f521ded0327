// Detached start on Windows: no console window, no inherited handles (so
// the child's standard streams are the null device), and out of any job we
// are in where the job allows it, so closing our job does not end it.
#include "platform/detached_process.hpp"

#include <windows.h>

#include "platform/win32/command_line_quote.hpp"
#include "platform/win32/wide_text.hpp"

namespace tessaro::platform {

bool start_detached(const std::vector<std::string>& argv, std::string& error) {
  if (argv.empty()) {
    error = "nessun programma";
    return false;
  }
  std::wstring command_line = win32::to_wide(win32::join_command_line(argv));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  const DWORD base = CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT;
  BOOL started = CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE,
                                base | CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr, &si, &pi);
  if (!started && GetLastError() == ERROR_ACCESS_DENIED) {
    // A job without breakaway: start inside it rather than not at all.
    started = CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, base, nullptr, nullptr, &si,
                             &pi);
  }
  if (!started) {
    error = argv[0] + ": " + win32::error_text(GetLastError());
    return false;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

bool running_on_windows() { return true; }

}  // namespace tessaro::platform
