// The one way the program starts child processes: run to completion with
// captured output and a time limit, or keep running and read line by line.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/asio.hpp"

namespace tessaro::core {

struct ProcessOptions {
    // argv[0] is the program: a path, or a bare name looked up on PATH.
    std::vector<std::string> argv;
    // The child's whole environment when set; otherwise it inherits ours.
    std::optional<std::map<std::string, std::string>> env;
    // Added to (or replacing in) the environment above.
    std::map<std::string, std::string> env_add;
    // run_process: the child tree is killed when it runs longer. LineProcess
    // ignores it (its owner decides when to end it).
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
    // Written to the child's stdin, which is then closed. Without it the
    // child's stdin is the null device.
    std::optional<std::string> stdin_data;
    // Working folder; empty = ours.
    std::filesystem::path cwd;
};

struct ProcessResult {
    int exit_code = -1;     // -1 when it did not exit normally (killed, timed out, not started)
    std::string out;        // raw bytes
    std::string err;        // raw bytes
    bool timed_out = false;
    bool start_failed = false;
    std::string error;      // why it failed to start

    bool ok() const { return !start_failed && !timed_out && exit_code == 0; }
};

// Runs the child to completion. On time-out the whole child tree is killed
// and reaped; output captured so far is kept. Cancelling the awaiting
// coroutine kills the tree too.
awaitable<ProcessResult> run_process(ProcessOptions options);

// The same, blocking the calling thread while a shared background loop runs
// the child: for start-up and worker threads, never on an event loop.
ProcessResult run_process_blocking(ProcessOptions options);

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string to_utf8_text(std::string_view bytes);

// `name` resolved like the shell does: a name with a folder part is taken as
// is when it exists, a bare name is searched on PATH. nullopt when not found.
std::optional<std::filesystem::path> find_executable(std::string_view name);

// A long-running child whose stdout and stderr are read, merged, line by line
// while it runs (the scrcpy server). Destroying the last handle kills the
// child tree. All calls belong on the executor's thread.
class LineProcess : public std::enable_shared_from_this<LineProcess> {
public:
    static constexpr std::size_t MAX_LINE = 64 * 1024;  // longer lines are cut

    // nullptr with `error` set when the child could not be started. The
    // child is started on the launch thread, so the caller's loop runs on
    // while it forks and execs; `error` must outlive the wait.
    static awaitable<std::shared_ptr<LineProcess>> start(Executor ex, ProcessOptions options, std::string& error);

    ~LineProcess();
    LineProcess(const LineProcess&) = delete;
    LineProcess& operator=(const LineProcess&) = delete;

    // The next line without its line break ("\n" or "\r\n"); a last line
    // without a break counts too. nullopt at the end of the output.
    // One reader at a time. Cancellable.
    awaitable<std::optional<std::string>> read_line();

    // The exit code once the child has ended (-1 when killed by a signal).
    // Cancellable.
    awaitable<int> wait();

    bool running() const;
    // Kills the child tree; the child is reaped in the background and wait()
    // then returns.
    void terminate();
    // Asks the child to end by itself (a window program then closes its
    // window and cleans up); terminate() is the fallback when it does not.
    void ask_to_end();
    int pid() const { return pid_; }

    struct Impl;

private:
    explicit LineProcess(std::shared_ptr<Impl> impl, int pid) : impl_(std::move(impl)), pid_(pid) {}
    std::shared_ptr<Impl> impl_;
    int pid_ = -1;
};

}  // namespace tessaro::core
