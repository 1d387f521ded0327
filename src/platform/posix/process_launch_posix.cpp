// POSIX child launcher: each child leads a process group of its own, so that
// kill(-pgid) reaches the grandchildren a shell or adb leaves behind.
#include "platform/process_launch.hpp"
#include "platform/descriptors.hpp"

#include <fcntl.h>
#include <signal.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <boost/process/v2/posix/default_launcher.hpp>
#include <boost/process/v2/stdio.hpp>

extern char** environ;

namespace tessaro::platform {

namespace {

// Hooks the launcher calls around fork and exec.
struct ChildSetup {
    const char* const* envp = nullptr;  // null: inherit ours
    const char* cwd = nullptr;          // null: ours
    pid_t parent = ::getpid();

    bp::error_code on_setup(bp::posix::default_launcher& launcher, const std::filesystem::path&,
                            const char* const*) {
        if (envp) launcher.env = envp;
        return {};
    }

    // Runs in the child between fork and exec: only async-signal-safe calls.
    bp::error_code on_exec_setup(bp::posix::default_launcher&, const std::filesystem::path&, const char* const*) {
        if (::setpgid(0, 0) != 0) return bp::error_code(errno, bp::system_category());
#ifdef __linux__
        // A child of ours ends when we die, even by a crash or SIGKILL that
        // skips the clean-up. Fork clears the setting, so what the child
        // forks (the adb server that "adb start-server" leaves running,
        // shared with other tools) stays. It fires when the forking thread
        // ends: children are started from the service thread, the main
        // thread and the blocking-call loop, which all live until exit.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);  // we died before the line above
#endif
        // We ignore SIGPIPE (see launch_child); an ignored signal would stay
        // ignored across exec and change how pipelines in the child end.
        ::signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (cwd && ::chdir(cwd) != 0) return bp::error_code(errno, bp::system_category());
        return {};
    }

    // The launcher reports a failed exec to the parent and then calls exit();
    // leave at once instead, so the child never runs the parent's atexit
    // handlers or flushes copies of its stdio buffers.
    template <class... Args>
    void on_exec_error(Args&&...) {
        ::_exit(127);
    }
};

void ignore_sigpipe_once() {
    // Writing a child's stdin after it exited must fail with EPIPE, not
    // kill the whole program.
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

template <class Stdio>
std::optional<Child> launch_with(boost::asio::any_io_executor ex, const ChildSpec& spec, Stdio& stdio,
                                 std::string& error) {
    std::vector<std::string> env_lines;
    std::vector<const char*> env_ptrs;
    ChildSetup setup;
    if (spec.env) {
        for (const auto& [name, value] : *spec.env) env_lines.push_back(name + "=" + value);
        for (const auto& line : env_lines) env_ptrs.push_back(line.c_str());
        env_ptrs.push_back(nullptr);
        setup.envp = env_ptrs.data();
    }
    const std::string cwd = spec.cwd.string();
    if (!cwd.empty()) setup.cwd = cwd.c_str();

    bp::posix::default_launcher launcher;
    bp::error_code ec;
    bp::process proc = launcher(ex, ec, spec.exe, spec.args, stdio, setup);
    if (ec) {
        // A child whose exec failed has exited already; reap it.
        if (launcher.pid > 0) ::waitpid(launcher.pid, nullptr, 0);
        error = "cannot start '" + spec.exe.string() + "': " + ec.message();
        return std::nullopt;
    }
    return Child{std::move(proc), nullptr};
}

std::optional<Child> launch_connected(boost::asio::any_io_executor ex, const ChildSpec& spec, ChildIo& io,
                                      std::string& error);

}  // namespace

std::optional<Child> launch_child(boost::asio::any_io_executor ex, const ChildSpec& spec, ChildIo& io,
                                  std::string& error) {
    ignore_sigpipe_once();
    auto started = launch_connected(ex, spec, io, error);
    // Our ends of the pipes stay ours: a child started later by other means
    // (the desktop opener) must not hold them open. The launcher itself
    // closes everything but the standard streams in its children.
    if (started) {
        if (io.in.is_open()) set_close_on_exec(static_cast<std::uintptr_t>(io.in.native_handle()));
        if (io.out.is_open()) set_close_on_exec(static_cast<std::uintptr_t>(io.out.native_handle()));
        if (io.err.is_open()) set_close_on_exec(static_cast<std::uintptr_t>(io.err.native_handle()));
    }
    return started;
}

namespace {

std::optional<Child> launch_connected(boost::asio::any_io_executor ex, const ChildSpec& spec, ChildIo& io,
                                      std::string& error) {
    // The bindings own the child's ends of the pipes and must be built in
    // place (copying one would close its descriptor twice).
    if (io.pipe_stdin && io.merge_stderr) {
        bp::process_stdio stdio{io.in, io.out, {}};
        stdio.err.fd = stdio.out.fd;
        return launch_with(ex, spec, stdio, error);
    }
    if (io.pipe_stdin) {
        bp::process_stdio stdio{io.in, io.out, io.err};
        return launch_with(ex, spec, stdio, error);
    }
    if (io.merge_stderr) {
        bp::process_stdio stdio{nullptr, io.out, {}};
        stdio.err.fd = stdio.out.fd;
        return launch_with(ex, spec, stdio, error);
    }
    bp::process_stdio stdio{nullptr, io.out, io.err};
    return launch_with(ex, spec, stdio, error);
}

}  // namespace

void kill_tree(Child& child) {
    const int pid = child.process.id();
    if (pid <= 0) return;
    // The group outlives its leader while members remain, so this also
    // reaches grandchildren of a child that has already exited.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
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
