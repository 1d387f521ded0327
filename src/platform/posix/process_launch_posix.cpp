// POSIX child launcher: each child leads a process group of its own, so that
// kill(-pgid) reaches the grandchildren a shell or adb leaves behind.
#include "platform/process_launch.hpp"

#include <fcntl.h>
#include <signal.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

extern char** environ;

namespace tessaro::platform {

namespace {

// Everything the child needs, built before vfork: the child shares our
// memory until it execs, so it only makes system calls on this data.
struct SpawnPlan {
    const char* exe = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* cwd = nullptr;  // null: ours
    int fds[3] = {-1, -1, -1};  // become the child's stdin, stdout, stderr
    pid_t parent = ::getpid();
};

// The child's side, between vfork and exec: only async-signal-safe calls.
// Returns only when something failed, with errno set.
void exec_child(const SpawnPlan& plan) {
    // Signals stay blocked (spawn blocks them) until every handler of ours is
    // back to the default: the child shares our memory, so a handler of ours
    // running in it would change our state.
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction current {};
        if (::sigaction(sig, nullptr, &current) != 0) continue;
        if (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN) {
            struct sigaction fallback {};
            fallback.sa_handler = SIG_DFL;
            ::sigaction(sig, &fallback, nullptr);
        }
    }
    for (int target = 0; target < 3; ++target) {
        const int fd = plan.fds[target];
        if (fd == target) {
            // dup2 onto itself keeps close-on-exec set.
            if (::fcntl(fd, F_SETFD, 0) != 0) return;
        } else if (::dup2(fd, target) < 0) {
            return;
        }
    }
    // A group of its own, so that kill(-pgid) reaches what it leaves behind.
    if (::setpgid(0, 0) != 0) return;
#ifdef __linux__
    // A child of ours ends when we die, even by a crash or SIGKILL that
    // skips the clean-up. Fork clears the setting, so what the child forks
    // (the adb server that "adb start-server" leaves running, shared with
    // other tools) stays. It fires when the starting thread ends: children
    // are started from the process runner's launch thread and the service
    // thread, which both live until exit.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != plan.parent) ::_exit(127);  // we died before the line above
#endif
    // We ignore SIGPIPE (see launch_child); an ignored signal would stay
    // ignored across exec and change how pipelines in the child end.
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (plan.cwd && ::chdir(plan.cwd) != 0) return;
    // Nothing of ours but the three streams reaches the child.
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, 3u, ~0u, 0u) != 0)
#endif
    {
        for (int fd = 3; fd < 65536; ++fd) ::close(fd);
    }
    ::execve(plan.exe, plan.argv, plan.envp);
}

// vfork, not fork: the calling thread (often the service loop) only waits
// for the child's exec, instead of copying our page tables and then waiting
// for a child slowed by copy-on-write faults (several milliseconds for a
// large process). Returns the pid, or -1 with `child_errno` set.
pid_t spawn(const SpawnPlan& plan, int& child_errno) {
    // Written by the child, which shares our memory until it execs.
    volatile int failure = 0;
    // No signal may reach the child before it has dropped our handlers; the
    // child's own mask is cleared right before exec.
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::vfork();
    if (pid == 0) {
        exec_child(plan);
        failure = errno ? errno : ENOEXEC;
        ::_exit(127);
    }
    const int vfork_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = vfork_errno;
    if (pid < 0) {
        child_errno = errno;
        return -1;
    }
    if (failure != 0) {
        ::waitpid(pid, nullptr, 0);
        child_errno = failure;
        return -1;
    }
    return pid;
}

void ignore_sigpipe_once() {
    // Writing a child's stdin after it exited must fail with EPIPE, not
    // kill the whole program.
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Closes the descriptors it holds unless released.
struct FdSet {
    std::vector<int> fds;
    ~FdSet() {
        for (int fd : fds) ::close(fd);
    }
    int add(int fd) {
        fds.push_back(fd);
        return fd;
    }
};

}  // namespace

std::optional<Child> launch_child(boost::asio::any_io_executor ex, const ChildSpec& spec, ChildIo& io,
                                  std::string& error) {
    ignore_sigpipe_once();
    auto fail = [&](int code) {
        error = "cannot start '" + spec.exe.string() + "': " + std::system_category().message(code);
        return std::nullopt;
    };
    // The child's ends, closed here once it has them (or did not start).
    FdSet child_ends;
    // Our ends until they are handed to `io`.
    FdSet our_ends;
    SpawnPlan plan;
    int p[2];
    int in_write = -1;
    if (io.pipe_stdin) {
        if (::pipe2(p, O_CLOEXEC) != 0) return fail(errno);
        plan.fds[0] = child_ends.add(p[0]);
        in_write = our_ends.add(p[1]);
    } else {
        const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null_fd < 0) return fail(errno);
        plan.fds[0] = child_ends.add(null_fd);
    }
    if (::pipe2(p, O_CLOEXEC) != 0) return fail(errno);
    plan.fds[1] = child_ends.add(p[1]);
    const int out_read = our_ends.add(p[0]);
    int err_read = -1;
    if (io.merge_stderr) {
        plan.fds[2] = plan.fds[1];
    } else {
        if (::pipe2(p, O_CLOEXEC) != 0) return fail(errno);
        plan.fds[2] = child_ends.add(p[1]);
        err_read = our_ends.add(p[0]);
    }

    std::vector<std::string> arg_lines{spec.exe.string()};
    arg_lines.insert(arg_lines.end(), spec.args.begin(), spec.args.end());
    std::vector<char*> argv;
    for (auto& a : arg_lines) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_lines;
    std::vector<char*> envp;
    if (spec.env) {
        for (const auto& [name, value] : *spec.env) env_lines.push_back(name + "=" + value);
        for (auto& line : env_lines) envp.push_back(line.data());
        envp.push_back(nullptr);
    }
    const std::string exe = spec.exe.string();
    const std::string cwd = spec.cwd.string();
    plan.exe = exe.c_str();
    plan.argv = argv.data();
    plan.envp = spec.env ? envp.data() : environ;
    if (!cwd.empty()) plan.cwd = cwd.c_str();

    int child_errno = 0;
    const pid_t pid = spawn(plan, child_errno);
    if (pid < 0) return fail(child_errno);

    // Our ends are close-on-exec from pipe2: a child started later by other
    // means (the desktop opener) does not hold them open.
    our_ends.fds.clear();
    if (in_write >= 0) io.in.assign(in_write);
    io.out.assign(out_read);
    if (err_read >= 0) io.err.assign(err_read);
    return Child{bp::process(ex, pid), nullptr};
}

void kill_tree(Child& child) {
    const int pid = child.process.id();
    if (pid <= 0) return;
    // The group outlives its leader while members remain, so this also
    // reaches grandchildren of a child that has already exited.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

void ask_to_end(Child& child) {
    const int pid = child.process.id();
    if (pid > 0) ::kill(pid, SIGTERM);
}

int exit_code_of(const bp::process& process) {
    const int status = process.native_exit_code();
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -1;
}

EnvironmentList current_environment() {
    EnvironmentList list;
    for (char** entry = environ; entry && *entry; ++entry) {
        const char* eq = std::strchr(*entry, '=');
        if (!eq || eq == *entry) continue;
        list.emplace_back(std::string(*entry, static_cast<std::size_t>(eq - *entry)), std::string(eq + 1));
    }
    return list;
}

bool same_env_name(std::string_view a, std::string_view b) { return a == b; }

namespace {
bool is_executable_file(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}
}  // namespace

std::optional<std::filesystem::path> find_program(std::string_view name) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string_view::npos) {
        std::filesystem::path p{std::string(name)};
        if (is_executable_file(p)) return p;
        return std::nullopt;
    }
    const char* path_env = std::getenv("PATH");
    std::string_view dirs = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const auto colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        // An empty entry would mean the current folder; never search it.
        if (!dir.empty()) {
            auto candidate = std::filesystem::path(std::string(dir)) / std::string(name);
            if (is_executable_file(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

}  // namespace tessaro::platform
