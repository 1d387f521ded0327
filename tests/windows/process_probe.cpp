// Checks the process runner on Windows (run under Wine by smoke.sh): argument
// quoting, environment, stdin, exit codes, and that a time-out ends the whole
// child tree while a daemon left by a child that ended by itself lives on.
// The program is its own child: the first argument picks the role.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <io.h>
#include <iostream>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/process.hpp"
#include "platform/desktop.hpp"
#include "platform/env_var.hpp"
#include "platform/https_client.hpp"
#include "platform/paths.hpp"
#include "platform/utf8_path.hpp"
#include "platform/win32/wide_text.hpp"

namespace {

using tessaro::core::ProcessOptions;
using tessaro::core::run_process_blocking;
namespace win32 = tessaro::platform::win32;

// Two lower-case digits per byte, so "\xc3\xa0" becomes "c3a0" and any argument fits on one line
// whatever it contains. The loop variable must be unsigned: with a signed char, bytes from 0x80 up
// would give a negative index into the digits.
std::string hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string self() { return win32::path_to_utf8(tessaro::platform::executable_path()); }

// Starts this program as `role` without inheriting anything, as a daemon
// does, and returns its pid (0 on failure).
DWORD start_detached_grandchild(const std::string& role) {
  // The program path is quoted because it may contain spaces. The role is appended as it is and so
  // must be a single word.
  std::string command = "\"";
  command.append(self()).append("\" ").append(role);
  std::wstring line = win32::to_wide(command);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write to its command line, hence the mutable buffer. FALSE keeps the
  // grandchild from inheriting handles; otherwise it would hold the child's output pipe open after
  // the child has ended.
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
    return 0;
  // Closing the handles does not end the process. From here on it is known by its pid alone.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return pi.dwProcessId;
}

// Being able to open a pid is not enough, since an ended process can still be opened while someone
// holds a handle to it. The zero-length wait tells them apart: a time-out means it is still
// running.
bool alive(DWORD pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!h) return false;
  const bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return running;
}

// Waits up to `limit_ms` for the process to end.
bool ends_within(DWORD pid, DWORD limit_ms) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  // A pid that cannot be opened is taken as already ended, the counterpart of alive() returning
  // false.
  if (!h) return true;
  const bool ended = WaitForSingleObject(h, limit_ms) == WAIT_OBJECT_0;
  CloseHandle(h);
  return ended;
}

// Clears away leftovers, so a process that is already gone is silently skipped.
void kill_pid(DWORD pid) {
  if (HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, pid)) {
    TerminateProcess(h, 1);
    CloseHandle(h);
  }
}

// The child roles.
int child_main(char** argv) {
  // Text mode would turn "\n" into "\r\n" on output, and on input drop carriage returns and stop
  // at a Ctrl-Z byte. The checks compare output byte for byte, so both streams must be binary.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
  // The narrow argv is good enough for the roles, which are plain ASCII. Roles that read argv[2]
  // do not check for it, so the caller has to supply it.
  const std::string role = argv[1];
  if (role == "args") {
    // The system's split of the wide command line (the narrow argv would be
    // in the ANSI code page), one hex line per argument.
    int wargc = 0;
    wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &wargc);
    // Starts at 2 to skip the program and the role. An empty argument gives an empty line and so
    // still counts.
    for (int i = 2; i < wargc; ++i) std::printf("%s\n", hex(win32::to_utf8(wargv[i])).c_str());
    LocalFree(wargv);
    return 0;
  }
  if (role == "env") {
    // No newline is added, so the parent can compare the output with the value itself.
    std::printf("%s", win32::environment_variable(win32::to_wide(argv[2]).c_str()).c_str());
    return 0;
  }
  if (role == "cat") {
    // An int, because the byte 0xff in the test data would equal EOF if it were kept in a signed
    // char.
    int c;
    while ((c = std::getchar()) != EOF) std::putchar(c);
    return 0;
  }
  if (role == "exit") return std::atoi(argv[2]);
  if (role == "sleep") {
    // A minute is longer than the checks wait for a process to end. After the 3 s time-out they
    // allow 20 s more, so a sleeper gone by then was killed and did not simply finish. One that is
    // left behind still ends by itself.
    Sleep(60000);
    return 0;
  }
  if (role == "spawn-to-file-and-hang") {
    // The pid goes to a file because the parent gets the child's output only once the child has
    // ended. The temporary stream is closed at the end of the statement, so the pid is on disk
    // before the sleep.
    std::ofstream(argv[2]) << start_detached_grandchild("sleep") << "\n";
    Sleep(60000);
    return 0;
  }
  if (role == "spawn-and-hang" || role == "spawn-and-exit") {
    std::printf("%lu\n", start_detached_grandchild("sleep"));
    // Output to a pipe is buffered, and a child that is killed never flushes it. Without this the
    // parent would not learn the grandchild's pid.
    std::fflush(stdout);
    if (role == "spawn-and-hang") Sleep(60000);
    return 0;
  }
  // Unknown role: a code that none of the checks expects.
  return 99;
}

struct Check {
  const char* name;
  std::function<std::string()> run;  // empty text = passed, else what went wrong
};

// The text is built before the call even when the check passes, so it may use only values that are
// valid either way.
std::string expect(bool ok, const std::string& what) { return ok ? std::string() : what; }

// `fetch <url>`: the same GET once whole and once streamed through the
// WinHTTP client, each printed as "<status> <body>" or "error <text>".
int fetch(const std::string& url) {
  // One request object serves both calls, so a difference in the printed lines comes from the way
  // the answer is read.
  tessaro::platform::HttpsRequest request;
  request.url = url;
  request.headers = {{"User-Agent", "Tessaro-Updater"}};
  request.timeout = std::chrono::seconds(10);
  auto whole = tessaro::platform::https_request(request);
  std::string streamed;
  int streamed_status = 0;
  // The comma expressions store the value and then yield true, the callbacks' result. Status and
  // body are collected here because the printing below takes them from these variables for the
  // streamed case.
  auto stream = tessaro::platform::https_stream(
      request, {[&](int status, const tessaro::platform::HttpHeaders&) { return streamed_status = status, true; },
                [&](std::string_view chunk) { return streamed.append(chunk), true; }});
  for (const auto& [response, body, status] :
       {std::tuple{whole, whole.body, whole.status}, std::tuple{stream, streamed, streamed_status}}) {
    if (!response.error.empty()) std::printf("error %s\n", response.error.c_str());
    else std::printf("%d %s\n", status, body.c_str());
  }
  // Zero even after an error: the caller has to judge by the printed lines.
  return 0;
}

int run_checks() {
  const std::vector<std::string> tricky_args = {
      "plain", "with space", "", "quote\"inside", "\"already quoted\"", "trailing\\", "space and trailing\\ \\",
      "back\\\\\"slash", "tab\there", "C:\\Program Files\\x\\", "citt\xc3\xa0", "a\\\\b c", "\"", "\\\\"};

  const std::vector<Check> checks = {
      {"arguments reach the child unchanged",
       [&] {
         ProcessOptions o;
         o.argv = {self(), "args"};
         o.argv.insert(o.argv.end(), tricky_args.begin(), tricky_args.end());
         auto r = run_process_blocking(o);
         std::string expected;
         for (const auto& a : tricky_args) expected += hex(a) + "\n";
         return expect(r.ok() && r.out == expected, "got '" + r.out + "' error '" + r.error + "'");
       }},
      {"added variables reach the child",
       [&] {
         ProcessOptions o;
         o.argv = {self(), "env", "TESSARO_PROBE"};
         // The value itself contains "=", so only the first one may separate name from value, and
         // a non-ASCII letter that must arrive as UTF-8.
         o.env_add = {{"TESSARO_PROBE", "valore \xc3\xa8 = uno"}};
         auto r = run_process_blocking(o);
         return expect(r.ok() && r.out == "valore \xc3\xa8 = uno", "got '" + r.out + "'");
       }},
      {"an added variable replaces ours whatever the case of its name",
       [&] {
         // Set in our own environment so that the child would inherit "old". Windows ignores case
         // in variable names, so the lower-case addition has to replace this entry and not sit
         // beside it.
         SetEnvironmentVariableW(L"TESSARO_PROBE_CASE", L"old");
         ProcessOptions o;
         o.argv = {self(), "env", "TESSARO_PROBE_CASE"};
         o.env_add = {{"tessaro_probe_case", "new"}};
         auto r = run_process_blocking(o);
         // A null value removes the variable, so later checks do not inherit it.
         SetEnvironmentVariableW(L"TESSARO_PROBE_CASE", nullptr);
         return expect(r.ok() && r.out == "new", "got '" + r.out + "'");
       }},
      {"a whole environment replaces ours",
       [&] {
         ProcessOptions o;
         o.argv = {self(), "env", "PATH"};
         // The child asks for PATH and must find "Path" with this value, not ours. It is started
         // by its full path, so the useless search path does not matter.
         o.env = std::map<std::string, std::string>{{"SystemRoot", "C:\\windows"}, {"Path", "C:\\nowhere"}};
         auto r = run_process_blocking(o);
         return expect(r.ok() && r.out == "C:\\nowhere", "got '" + r.out + "'");
       }},
      {"stdin data reaches the child and output comes back byte for byte",
       [&] {
         ProcessOptions o;
         o.argv = {self(), "cat"};
         // The length is given because the text contains a zero byte, where a plain literal would
         // be cut off. The 27 bytes also include both kinds of line ending and 0xff.
         o.stdin_data = std::string("line one\r\nline two\n\0binary\xff", 27);
         auto r = run_process_blocking(o);
         return expect(r.ok() && r.out == *o.stdin_data, "got " + std::to_string(r.out.size()) + " bytes");
       }},
      {"the exit code is reported",
       [&] {
         ProcessOptions o;
         o.argv = {self(), "exit", "7"};
         auto r = run_process_blocking(o);
         return expect(!r.start_failed && !r.timed_out && r.exit_code == 7,
                       "exit code " + std::to_string(r.exit_code));
       }},
      {"a missing program fails to start",
       [&] {
         ProcessOptions o;
         o.argv = {"C:\\nowhere\\missing.exe"};
         auto r = run_process_blocking(o);
         return expect(r.start_failed && !r.error.empty(), "start_failed not reported");
       }},
      {"a time-out ends the child and its grandchild",
       [&] {
         ProcessOptions o;
         o.argv = {self(), "spawn-and-hang"};
         // Long enough for the child to start the grandchild and print its pid, and far shorter
         // than the child's own minute of sleep.
         o.timeout = std::chrono::seconds(3);
         auto r = run_process_blocking(o);
         // Output written before the time-out must still be returned. Empty output parses as 0,
         // which is also what a failed start prints.
         const DWORD grandchild = std::strtoul(r.out.c_str(), nullptr, 10);
         if (!r.timed_out || r.exit_code != -1) return std::string("time-out not reported");
         if (grandchild == 0) return std::string("the grandchild did not start");
         if (!ends_within(grandchild, 20000)) {
           // A failed check must not leave its process running.
           kill_pid(grandchild);
           return std::string("the grandchild outlived the time-out");
         }
         return std::string();
       }},
      {"a daemon left by a child that ended by itself keeps running",
       [&] {
         ProcessOptions o;
         o.argv = {self(), "spawn-and-exit"};
         auto r = run_process_blocking(o);
         const DWORD daemon = std::strtoul(r.out.c_str(), nullptr, 10);
         if (!r.ok() || daemon == 0) return std::string("the child failed: ") + r.error;
         // Looked up before kill_pid, which would otherwise decide the answer.
         const bool lives = alive(daemon);
         kill_pid(daemon);
         return expect(lives, "the daemon was killed with its parent's job");
       }},
      {"the clean-up at exit ends a running child and its grandchild",
       [&] {
         const std::string pid_file = win32::path_to_utf8(tessaro::platform::temp_dir() / "tessaro_probe_pid.txt");
         // A file left by an earlier run would be read as the new pid.
         std::remove(pid_file.c_str());
         ProcessOptions o;
         o.argv = {self(), "spawn-to-file-and-hang", pid_file};
         // Longer than the child's minute of sleep, so the time-out cannot be what ends it.
         o.timeout = std::chrono::seconds(120);
         tessaro::core::ProcessResult r;
         // The call blocks until the child ends, so it needs a thread of its own. That thread
         // writes r, which may be read only after the join.
         std::thread runner([&] { r = run_process_blocking(o); });
         DWORD grandchild = 0;
         for (int i = 0; i < 400 && grandchild == 0; ++i) {  // up to 20 s for it to start
           // A file that is missing or still empty leaves the pid at 0, and the loop tries again
           // after 50 ms; 400 rounds make the 20 s.
           std::ifstream(pid_file) >> grandchild;
           if (grandchild == 0) Sleep(50);
         }
         std::string errors;
         // Runs even if no grandchild appeared, since the join below would otherwise wait for the
         // child to finish by itself. The early returns come after the join because destroying a
         // thread that is still joinable ends the program.
         tessaro::platform::cleanup_children(errors);
         runner.join();
         std::remove(pid_file.c_str());
         if (grandchild == 0) return std::string("the grandchild did not start");
         const bool grandchild_ended = ends_within(grandchild, 20000);
         if (!grandchild_ended) kill_pid(grandchild);
         // A time-out also gives exit code -1, so timed_out must be false to show that the
         // clean-up did the killing.
         if (r.timed_out || r.exit_code != -1) return "the child was not killed: exit " + std::to_string(r.exit_code);
         if (!errors.empty()) return "clean-up errors: " + errors;
         return expect(grandchild_ended, "the grandchild outlived the clean-up");
       }},
      // Letters outside every ANSI code page that holds "ò" (Ł, 日).
      {"environment values come back as UTF-8, unset and empty told apart",
       [&] {
         SetEnvironmentVariableW(L"TESSARO_PROBE_TEXT", L"C:\\Users\\Nicol\u00f2 \u0141ukasz \u65e5");
         // An empty string sets an empty variable, while a null pointer would remove it. The check
         // depends on that difference.
         SetEnvironmentVariableW(L"TESSARO_PROBE_EMPTY", L"");
         const auto text = tessaro::platform::env_var("TESSARO_PROBE_TEXT");
         const auto empty = tessaro::platform::env_var("TESSARO_PROBE_EMPTY");
         const auto unset = tessaro::platform::env_var("TESSARO_PROBE_UNSET");
         SetEnvironmentVariableW(L"TESSARO_PROBE_TEXT", nullptr);
         SetEnvironmentVariableW(L"TESSARO_PROBE_EMPTY", nullptr);
         if (text != "C:\\Users\\Nicol\xc3\xb2 \xc5\x81ukasz \xe6\x97\xa5")
           return "got '" + text.value_or("<unset>") + "'";
         // An unset optional compares unequal to any string, so this catches an empty variable
         // that was read as unset.
         if (empty != "") return std::string("an empty variable read as unset");
         return expect(!unset, "an unset variable read as '" + unset.value_or("") + "'");
       }},
      {"a UTF-8 path names the file the wide API sees, and turns back unchanged",
       [&] {
         const std::string name = "tessaro probe Nicol\xc3\xb2 \xc5\x81ukasz.txt";
         const auto path = tessaro::platform::temp_dir() / tessaro::platform::path_from_utf8(name);
         // The temporary stream closes the file at once, so it can be deleted below.
         std::ofstream(path) << "x";
         // Spelled out as a wide literal and not converted from the UTF-8 name, so a mistake in
         // the conversion cannot hide on both sides.
         const std::wstring wide =
             (tessaro::platform::temp_dir() / L"tessaro probe Nicol\u00f2 \u0141ukasz.txt").native();
         const bool seen = GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES;
         const std::string back = tessaro::platform::utf8_of(path.filename());
         // Deleted before the results are judged, so a failing check leaves no file behind.
         DeleteFileW(wide.c_str());
         if (!seen) return std::string("no file under the wide name");
         return expect(back == name, "the name came back as '" + back + "'");
       }},
  };
  // The probe has no UTF-8 manifest: its ANSI code page is the system's own
  // (1252 in a default Wine prefix), where "Ł" has no narrow form.
  std::printf("info: ANSI code page %u\n", GetACP());

  int failed = 0;
  // A failure does not stop the run: each check is reported, and the exit code says whether any of
  // them failed.
  for (const auto& check : checks) {
    const std::string problem = check.run();
    std::printf("%s: %s%s%s\n", problem.empty() ? "ok  " : "FAIL", check.name, problem.empty() ? "" : " - ",
                problem.c_str());
    if (!problem.empty()) ++failed;
  }
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before the child roles, where "fetch" is unknown and would end with 99.
  if (argc == 3 && std::string(argv[1]) == "fetch") return fetch(argv[2]);
  // Any argument makes this a child. The checks therefore pass a role each time they start the
  // program, or the child would run the checks again.
  if (argc >= 2) return child_main(argv);
  return run_checks();
}
