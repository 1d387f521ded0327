// Windows child launcher: CreateProcessW with no console window, started
// suspended and put into a kill-on-close Job Object before it runs, so that
// neither it nor anything it starts can outlive a tree kill or this process.
// Asio 1.81's connect_pipe trips g++'s maybe-uninitialized check once
// inlined here (a false alarm on its error path).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "platform/process_launch.hpp"

#include <windows.h>

#include <boost/asio/connect_pipe.hpp>

#include <algorithm>
#include <mutex>

#include "platform/win32/child_jobs.hpp"
#include "platform/win32/command_line_quote.hpp"
#include "platform/win32/wide_text.hpp"

namespace tessaro::platform {

namespace {

using win32::to_utf8;
using win32::to_wide;

// Pipe ends are made inheritable only while one launch runs, so a child
// started by another thread never inherits (and holds open) them: a leaked
// write end would keep our reader from ever seeing the end of the output.
std::mutex g_launch_mutex;

bool make_inheritable(HANDLE h, std::string& error) {
  if (SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) return true;
  error = win32::last_error_text();
  return false;
}

std::wstring upper_name(std::wstring_view name) {
  std::wstring out(name);
  if (!out.empty()) CharUpperBuffW(out.data(), static_cast<DWORD>(out.size()));
  return out;
}

// "NAME=value\0...\0\0", sorted by name without regard to case as the
// system expects of an environment block.
std::wstring environment_block(const EnvironmentList& env) {
  std::vector<std::pair<std::wstring, std::wstring>> entries;
  for (const auto& [name, value] : env) entries.emplace_back(to_wide(name), to_wide(value));
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return upper_name(a.first) < upper_name(b.first); });
  std::wstring block;
  for (const auto& [name, value] : entries) {
    block += name;
    block += L'=';
    block += value;
    block += L'\0';
  }
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

// The child's ends of its standard streams, closed once it has started.
struct ChildEnds {
  explicit ChildEnds(boost::asio::any_io_executor ex) : in(ex), out(ex), err(ex) {}
  ~ChildEnds() {
    if (null_in) CloseHandle(null_in);
  }
  boost::asio::readable_pipe in;
  boost::asio::writable_pipe out;
  boost::asio::writable_pipe err;
  HANDLE null_in = nullptr;
};

}  // namespace

std::optional<Child> launch_child(boost::asio::any_io_executor ex, const ChildSpec& spec, ChildIo& io,
                                  std::string& error) {
  boost::system::error_code ec;
  ChildEnds ends(ex);
  if (io.pipe_stdin) boost::asio::connect_pipe(ends.in, io.in, ec);
  if (!ec) boost::asio::connect_pipe(io.out, ends.out, ec);
  if (!ec && !io.merge_stderr) boost::asio::connect_pipe(io.err, ends.err, ec);
  if (ec) {
    error = "pipe: " + ec.message();
    return std::nullopt;
  }
  if (!io.pipe_stdin) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    ends.null_in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                               0, nullptr);
    if (ends.null_in == INVALID_HANDLE_VALUE) {
      ends.null_in = nullptr;
      error = "NUL: " + win32::last_error_text();
      return std::nullopt;
    }
  }
  HANDLE child_in = io.pipe_stdin ? ends.in.native_handle() : ends.null_in;
  HANDLE child_out = ends.out.native_handle();
  HANDLE child_err = io.merge_stderr ? child_out : ends.err.native_handle();

  std::vector<std::string> argv{win32::path_to_utf8(spec.exe)};
  argv.insert(argv.end(), spec.args.begin(), spec.args.end());
  std::wstring command_line = to_wide(win32::join_command_line(argv));
  std::wstring env_block;
  if (spec.env) env_block = environment_block(*spec.env);

  std::string job_error;
  HANDLE job = win32::create_kill_on_close_job(job_error);

  PROCESS_INFORMATION pi{};
  {
    std::lock_guard lock(g_launch_mutex);
    for (HANDLE h : {child_in, child_out, child_err}) {
      if (!make_inheritable(h, error)) {
        if (job) CloseHandle(job);
        return std::nullopt;
      }
    }

    // Where the system supports it, the child inherits exactly these handles.
    HANDLE handle_list[3] = {child_in, child_out, child_err};
    const size_t handle_count = (child_err == child_out) ? 2 : 3;  // a handle may be listed once only
    SIZE_T attr_size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
    std::vector<unsigned char> attr_storage(attr_size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_storage.data());
    bool have_attrs = attr_size > 0 && InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size) &&
                      UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handle_list,
                                                handle_count * sizeof(HANDLE), nullptr, nullptr);

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = have_attrs ? sizeof(STARTUPINFOEXW) : sizeof(STARTUPINFOW);
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = child_in;
    si.StartupInfo.hStdOutput = child_out;
    si.StartupInfo.hStdError = child_err;
    si.lpAttributeList = have_attrs ? attrs : nullptr;

    DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT;
    if (have_attrs) flags |= EXTENDED_STARTUPINFO_PRESENT;
    const BOOL started = CreateProcessW(spec.exe.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                                        spec.env ? env_block.data() : nullptr,
                                        spec.cwd.empty() ? nullptr : spec.cwd.c_str(), &si.StartupInfo, &pi);
    const DWORD start_error = GetLastError();
    if (have_attrs) DeleteProcThreadAttributeList(attrs);
    // Our copies of the child's ends close when `ends` goes; no other child
    // may inherit them meanwhile.
    for (HANDLE h : {child_in, child_out, child_err}) SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
    if (!started) {
      error = win32::path_to_utf8(spec.exe) + ": " + win32::error_text(start_error);
      if (job) CloseHandle(job);
      return std::nullopt;
    }
  }

  // A system that refuses nested jobs still gets the child killed directly.
  if (job && !AssignProcessToJobObject(job, pi.hProcess)) {
    CloseHandle(job);
    job = nullptr;
  }
  auto tree = std::make_shared<win32::ChildTree>(job, pi.hProcess);
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);

  return Child{bp::process(ex, static_cast<bp::pid_type>(pi.dwProcessId), pi.hProcess), std::move(tree)};
}

void kill_tree(Child& child) {
  if (auto* tree = static_cast<win32::ChildTree*>(child.tree.get())) tree->kill();
}

void ask_to_end(Child& child) {
  const DWORD pid = static_cast<DWORD>(child.process.id());
  if (pid == 0) return;
  EnumWindows(
      [](HWND window, LPARAM wanted) -> BOOL {
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner == static_cast<DWORD>(wanted)) PostMessageW(window, WM_CLOSE, 0, 0);
        return TRUE;
      },
      static_cast<LPARAM>(pid));
}

int exit_code_of(const bp::process& process) {
  const auto code = static_cast<DWORD>(process.native_exit_code());
  if (code == win32::KILLED_EXIT_CODE) return -1;
  return static_cast<int>(code);
}

EnvironmentList current_environment() {
  EnvironmentList env;
  wchar_t* block = GetEnvironmentStringsW();
  if (!block) return env;
  for (const wchar_t* entry = block; *entry; entry += wcslen(entry) + 1) {
    std::wstring_view text(entry);
    // Names may start with '=' (the per-drive folders "=C:=C:\..."): the
    // separator is the first '=' after the first character.
    const size_t eq = text.find(L'=', 1);
    if (eq == std::wstring_view::npos) continue;
    env.emplace_back(to_utf8(text.substr(0, eq)), to_utf8(text.substr(eq + 1)));
  }
  FreeEnvironmentStringsW(block);
  return env;
}

bool same_env_name(std::string_view a, std::string_view b) {
  const std::wstring wa = to_wide(a), wb = to_wide(b);
  return CompareStringOrdinal(wa.data(), static_cast<int>(wa.size()), wb.data(), static_cast<int>(wb.size()),
                              TRUE) == CSTR_EQUAL;
}

namespace {

bool is_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

// Only real executables: a .bat or .cmd would run through cmd.exe, whose
// own parsing of the arguments our quoting does not guard against.
const std::vector<std::wstring>& executable_extensions() {
  static const std::vector<std::wstring> exts{L".exe", L".com"};
  return exts;
}

std::optional<std::filesystem::path> with_extension_search(const std::filesystem::path& base) {
  if (base.has_extension() && is_file(base)) return base;
  for (const auto& ext : executable_extensions()) {
    std::filesystem::path candidate = base;
    candidate += ext;
    if (is_file(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> find_program(std::string_view name) {
  if (name.empty()) return std::nullopt;
  const std::filesystem::path given(to_wide(name));
  if (name.find_first_of("/\\:") != std::string_view::npos) {
    std::error_code ec;
    auto found = with_extension_search(given);
    if (!found) return std::nullopt;
    auto absolute = std::filesystem::absolute(*found, ec);
    return ec ? *found : absolute;
  }
  const std::wstring path = to_wide(win32::environment_variable(L"PATH"));
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring dir = path.substr(start, end - start);
    // PATH entries may be quoted when they hold a ';'.
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
    if (!dir.empty()) {
      if (auto found = with_extension_search(std::filesystem::path(dir) / given)) return found;
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace tessaro::platform
