// POSIX desktop services: a lock file guards the single instance, xdg-open
// opens the browser, /proc lists the descendants to end at exit.
#include "platform/desktop.hpp"
#include "platform/posix/xdg_desktop_entry.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <set>
#include <spawn.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tessaro::platform {

namespace {

// Kept open (and locked) for the life of the process; close-on-exec so that
// children such as a daemonised adb server never inherit the lock.
int g_instance_fd = -1;

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Closes every descriptor above stderr in a freshly forked child (only
// async-signal-safe calls): a browser that outlives us must not hold our
// listening socket, connections or pipes.
void close_inherited_descriptors() {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
#endif
  long last = ::sysconf(_SC_OPEN_MAX);
  if (last < 0 || last > (1L << 20)) last = 1L << 20;
  for (long fd = 3; fd < last; ++fd) ::close(static_cast<int>(fd));
}

// Starts `argv` detached from us (its own session, stdio on /dev/null) and
// reaps the intermediate child, so no zombie and no console output remain.
bool detach_and_exec(const std::vector<std::string>& argv) {
  // Built before fork: the child of a threaded program must not allocate.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    setsid();
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    pid_t grandchild = fork();
    if (grandchild != 0) _exit(grandchild < 0 ? 127 : 0);
    close_inherited_descriptors();
    // Our signal mask and ignored signals would carry over into the browser.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool on_path(const std::string& name) {
  std::string path = env_or_empty("PATH");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    if (access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Parent pid of every process, read from /proc/<pid>/stat.
std::map<int, int> parent_map() {
  std::map<int, int> parents;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The command name may hold spaces and parentheses: the fields after it
    // start behind the last ')'.
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 4 > line.size()) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 2, "%c %d", &state, &ppid) != 2) continue;
    if (state == 'Z') continue;  // already gone, only waiting to be reaped
    parents[std::stoi(name)] = ppid;
  }
  return parents;
}

std::set<int> descendants_of(int root) {
  auto parents = parent_map();
  std::set<int> found;
  bool grew = true;
  while (grew) {
    grew = false;
    for (const auto& [pid, ppid] : parents) {
      if ((ppid == root || found.count(ppid)) && !found.count(pid)) {
        found.insert(pid);
        grew = true;
      }
    }
  }
  return found;
}

}  // namespace

InstanceGuard acquire_single_instance(const std::filesystem::path& config_dir, std::string& error) {
  std::error_code ec;
  std::filesystem::create_directories(config_dir, ec);
  const auto lock_path = config_dir / "tessaro.lock";
  int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = std::strerror(errno);
    return InstanceGuard::failed;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    close(fd);
    if (err == EWOULDBLOCK) return InstanceGuard::already_running;
    error = std::strerror(err);
    return InstanceGuard::failed;
  }
  g_instance_fd = fd;
  return InstanceGuard::acquired;
}

bool show_message_box(const std::string&) { return false; }

bool open_default_browser(const std::string& url) {
  // TESSARO_BROWSER names the command that opens the dashboard; "none" (or
  // an empty value) opens nothing, for servers without a desktop.
  if (const char* custom = std::getenv("TESSARO_BROWSER")) {
    std::string cmd = custom;
    if (cmd.empty() || cmd == "none") return true;
    return detach_and_exec({cmd, url});
  }
  for (const char* opener : {"xdg-open", "sensible-browser", "x-www-browser"}) {
    if (on_path(opener)) return detach_and_exec({opener, url});
  }
  return false;
}

std::optional<ScreenBounds> virtual_screen_bounds(std::string& error) {
  error.clear();
  return std::nullopt;
}

bool spawn_detached(const std::vector<std::string>& argv, std::string& error) {
  if (argv.empty()) {
    error = "comando vuoto";
    return false;
  }
  if (!detach_and_exec(argv)) {
    error = "avvio non riuscito: " + argv[0];
    return false;
  }
  return true;
}

bool has_display() {
  return !env_or_empty("DISPLAY").empty() || !env_or_empty("WAYLAND_DISPLAY").empty();
}

// The XDG autostart entry stands for the Windows Run value.
RunAtBootResult set_run_at_boot(bool enabled, std::string& error) { return xdg::set_autostart(enabled, error); }

void cleanup_children(std::string& errors) {
  const int self = static_cast<int>(getpid());
  try {
    for (int pid : descendants_of(self)) kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::set<int> alive = descendants_of(self);
    while (!alive.empty() && std::chrono::steady_clock::now() < deadline) {
      // Reap our own children so they stop counting as alive.
      while (waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      alive = descendants_of(self);
    }
    for (int pid : alive) kill(pid, SIGKILL);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  } catch (const std::exception& e) {
    errors += std::string("Errore cleanup processi: ") + e.what() + "\n";
  }
}

void exit_now(int status) {
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace tessaro::platform
