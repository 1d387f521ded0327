// The process runner against small host programs (/bin/sh and coreutils):
// exit codes, captured streams, environment, stdin, time-outs that kill the
// whole tree, cancellation, start failures and line-by-line reading.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/process.hpp"
#include "core/task.hpp"
#include "core/timing.hpp"
#include "run_loop.hpp"

namespace tessaro::core {
namespace {

using namespace std::chrono_literals;
using test_support::run_loop;

// Starts real child processes and checks their exit codes, output and disappearance. Most commands
// come from shell(), which wraps a script in /bin/sh with a 30 second limit. Scripts whose
// processes must die print a pid; first_number() parses it, and process_gone() or
// wait_until_gone() then asks the kernel about it. The coroutine calls run inside run_loop, while
// the blocking variant is called straight from ordinary threads.
ProcessOptions shell(std::string script) {
    ProcessOptions options;
    options.argv = {"/bin/sh", "-c", std::move(script)};
    options.timeout = 30s;
    return options;
}

// A killed process can linger as a zombie until its new parent reaps it;
// for these tests that counts as gone.
bool process_gone(int pid) {
    // Signal 0 delivers nothing and only probes the pid. ESRCH means there is no such process;
    // another error, such as EPERM, means it still exists.
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string content((std::istreambuf_iterator<char>(stat)), {});
    // The line reads "pid (name) state ...", and the name may itself contain a parenthesis, hence
    // the search from the end. In "42 (sh) Z" the last one is at index 6 and the state at 8. If
    // the process vanished before the read, the content is empty and the answer is false; the next
    // poll then gets ESRCH.
    const auto close_paren = content.rfind(')');
    return close_paren != std::string::npos && content.size() > close_paren + 2 && content[close_paren + 2] == 'Z';
}

// Waits (with a generous bound) until the process is gone.
bool wait_until_gone(int pid) {
    // 1000 polls of 10 ms give up after roughly ten seconds.
    for (int i = 0; i < 1000; ++i) {
        if (process_gone(pid)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

int first_number(const std::string& text) {
    std::istringstream in(text);
    // Stays -1 for empty text, while text that does not start with a number makes the extraction
    // store 0. Callers therefore test for a value above 0.
    int n = -1;
    in >> n;
    return n;
}

struct RunCase {
    const char* name;
    ProcessOptions options;
    // -1 stands for a child ended by a signal, which has no exit code of its own.
    int exit_code;
    std::string out;
    std::string err;
};

TEST(RunProcess, CapturesExitCodeOutputsEnvironmentAndStdin) {
    // Takes the options by value and returns the changed copy, so a table row can adjust them
    // inside its initializer.
    auto with = [](ProcessOptions o, auto change) {
        change(o);
        return o;
    };
    // cat writes while it reads, so a runner that sent all 1048576 bytes before reading any output
    // would deadlock with it.
    const std::string big(1 << 20, 'x');  // larger than a pipe buffer both ways
    // env_add extends the inherited environment, whereas env replaces it, so HOME disappears in
    // that row. The inherited row needs HOME to be set for the test program itself. The row with
    // unread stdin expects a normal exit, although the pipe closes with data still unsent.
    std::vector<RunCase> cases{
        {"exit code", shell("exit 3"), 3, "", ""},
        {"both streams", shell("printf out; printf err >&2; exit 1"), 1, "out", "err"},
        {"bytes kept raw", shell("printf '\\377\\n'"), 0, "\xff\n", ""},
        {"added variable", with(shell("printf %s \"$TESSARO_T\""), [](auto& o) { o.env_add["TESSARO_T"] = "è x"; }),
         0, "è x", ""},
        {"inherited environment", with(shell("printf %s \"${HOME:+set}\""), [](auto&) {}), 0, "set", ""},
        {"whole environment replaced",
         with(shell("printf '%s|%s' \"${HOME-unset}\" \"$ONLY\""),
              [](auto& o) { o.env = std::map<std::string, std::string>{{"ONLY", "1"}}; }),
         0, "unset|1", ""},
        {"stdin", with(ProcessOptions{}, [&](auto& o) { o.argv = {"cat"}; o.stdin_data = big; }), 0, big, ""},
        {"no stdin reads nothing", shell("cat; echo end"), 0, "end\n", ""},
        {"stdin the child never reads", with(shell("exit 0"), [&](auto& o) { o.stdin_data = big; }), 0, "", ""},
        {"working folder", with(shell("pwd"), [](auto& o) { o.cwd = "/"; }), 0, "/\n", ""},
        {"killed by a signal", shell("kill -9 $$"), -1, "", ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessResult r = run_process_blocking(c.options);
        EXPECT_FALSE(r.start_failed) << r.error;
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(RunProcess, TimeOutKillsTheWholeTree) {
    run_loop([](Executor) -> awaitable<void> {
        // The second sleep keeps the shell alive, so at the limit there are both a child and a
        // grandchild to kill. $! is the pid of the background one.
        auto options = shell("sleep 30 & echo $!; sleep 30");
        options.timeout = 2s;  // ample for the shell to print the pid, even on a loaded machine
        ProcessResult r = co_await run_process(options);
        EXPECT_TRUE(r.timed_out);
        EXPECT_EQ(r.exit_code, -1);
        const int grandchild = first_number(r.out);  // the output so far is kept
        CO_ASSERT(grandchild > 0);
        // The grandchild is not a child of this program and cannot be waited for here, so its end
        // is polled.
        EXPECT_TRUE(wait_until_gone(grandchild));
    });
}

TEST(RunProcess, CancellingTheCallerKillsTheChild) {
    const auto pid_file = std::filesystem::temp_directory_path() / ("tessaro_pid_" + std::to_string(::getpid()));
    // A stale file would end the wait below at once and supply an old pid.
    std::filesystem::remove(pid_file);
    run_loop([&](Executor ex) -> awaitable<void> {
        Task runner = Task::spawn(ex, [&]() -> awaitable<void> {
            // The pid is written under another name and then renamed, so the file appears with its
            // content complete. Polling for its existence is then enough, and the read cannot hit
            // an empty file.
            co_await run_process(shell("echo $$ > '" + pid_file.string() + "'.tmp && mv '" + pid_file.string() +
                                       "'.tmp '" + pid_file.string() + "'; sleep 30"));
        });
        while (!std::filesystem::exists(pid_file)) co_await sleep(5ms);
        std::ifstream in(pid_file);
        int pid = -1;
        in >> pid;
        EXPECT_GT(pid, 0);
        runner.cancel();
        EXPECT_TRUE(co_await runner.join());
        EXPECT_TRUE(process_gone(pid));  // reaped before run_process returned
    });
    std::filesystem::remove(pid_file);
}

TEST(RunProcess, ChildExitEndsTheRunEvenIfAGrandchildKeepsTheOutputOpen) {
    // The background sleep inherits the output pipe and keeps it open for 30 seconds after the
    // shell exits. A runner waiting for end of file would be held up that long.
    ProcessResult r = run_process_blocking(shell("sleep 30 & echo $!"));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0);
    const int grandchild = first_number(r.out);
    // Must stop the test here: kill() with 0 signals the caller's own process group, and with -1
    // every process it is allowed to signal.
    ASSERT_GT(grandchild, 0);
    ::kill(grandchild, SIGKILL);
}

TEST(RunProcess, ManyChildrenEndingTogetherOnOneLoopAreAllReaped) {
    run_loop([](Executor) -> awaitable<void> {
        // -2 is neither an expected code (0 to 11) nor the -1 of a failed run, so a slot that was
        // never filled shows. The vector keeps its size, so the references to its slots stay
        // valid.
        std::vector<int> codes(12, -2);
        std::vector<std::function<awaitable<void>()>> runs;
        for (std::size_t i = 0; i < codes.size(); ++i)
            runs.push_back([&codes, i]() -> awaitable<void> {
                codes[i] = (co_await run_process(shell("exit " + std::to_string(i)))).exit_code;
            });
        co_await gather(std::move(runs));
        for (std::size_t i = 0; i < codes.size(); ++i) EXPECT_EQ(codes[i], static_cast<int>(i));
    });
}

TEST(RunProcess, BlockingRunsFromSeveralThreadsAtOnceAllComplete) {
    // Blocking callers share one background loop: each must get its own
    // child's result, whatever the others are doing meanwhile.
    std::vector<std::thread> threads;
    // Each thread appends only to its own inner vector and the outer one is not resized, so no
    // lock is needed. The results are read after all threads have been joined.
    std::vector<std::vector<ProcessResult>> results(4);
    for (std::size_t t = 0; t < results.size(); ++t)
        threads.emplace_back([&results, t] {
            for (int i = 0; i < 3; ++i)
                results[t].push_back(run_process_blocking(shell("echo " + std::to_string(t * 10 + i))));
        });
    for (auto& th : threads) th.join();
    for (std::size_t t = 0; t < results.size(); ++t)
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(results[t][i].exit_code, 0);
            // The text is unique per run: thread 2, run 1 prints "21". A result delivered to the
            // wrong caller would differ.
            EXPECT_EQ(results[t][i].out, std::to_string(t * 10 + i) + "\n");
        }
}

TEST(RunProcess, ReportsStartFailures) {
    const auto not_executable = std::filesystem::temp_directory_path() / "tessaro_not_executable.txt";
    std::ofstream(not_executable) << "data";
    // Read and write without any execute bit, so the file is found but cannot be executed.
    std::filesystem::permissions(not_executable, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    struct Case {
        const char* name;
        std::vector<std::string> argv;
    };
    std::vector<Case> cases{
        {"missing program on PATH", {"tessaro-no-such-program"}},
        {"missing path", {"/nonexistent/tessaro"}},
        {"not executable", {not_executable.string()}},
        {"empty command", {}},
        {"missing working folder", {"/bin/true"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessOptions options;
        options.argv = c.argv;
        // /bin/true is given as an absolute path, so in this row the folder is what should make
        // the start fail.
        if (std::string(c.name) == "missing working folder") options.cwd = "/nonexistent/folder";
        ProcessResult r = run_process_blocking(options);
        // A start failure has its own flag and a message, unlike a shell, which reports a missing
        // command as exit code 127.
        EXPECT_TRUE(r.start_failed);
        EXPECT_FALSE(r.error.empty());
        EXPECT_EQ(r.exit_code, -1);
    }
    std::filesystem::remove(not_executable);
}

TEST(FindExecutable, ResolvesBareNamesOnPath) {
    auto sh = find_executable("sh");
    ASSERT_TRUE(sh.has_value());
    EXPECT_TRUE(sh->is_absolute());
    // A name with a slash comes back as given, without resolving links; /bin/sh is itself a link
    // on many systems.
    EXPECT_EQ(find_executable("/bin/sh"), std::optional<std::filesystem::path>("/bin/sh"));
    EXPECT_EQ(find_executable("tessaro-no-such-program"), std::nullopt);
    EXPECT_EQ(find_executable("/"), std::nullopt);  // a folder is not a program
}

TEST(LineProcess, ReadsMergedLinesWithoutBreaksAndCutsLongOnes) {
    run_loop([](Executor ex) -> awaitable<void> {
        std::string error;
        // Covers both line endings, stderr merged into the same stream, a line of 70000 characters
        // and a last line without a break.
        auto proc = co_await LineProcess::start(
            ex, shell("printf 'a\\nb\\r\\n'; echo err >&2; head -c 70000 /dev/zero | tr '\\0' x; printf '\\nlast'"),
            error);
        CO_ASSERT(proc != nullptr);
        EXPECT_GT(proc->pid(), 0);
        std::vector<std::string> lines;
        for (;;) {
            auto line = co_await proc->read_line();
            if (!line) break;
            lines.push_back(*line);
        }
        // Five also shows that the rest of the long line is dropped, not returned as a further
        // line.
        CO_ASSERT(lines.size() == 5u);
        EXPECT_EQ(lines[0], "a");
        EXPECT_EQ(lines[1], "b");
        EXPECT_EQ(lines[2], "err");
        EXPECT_EQ(lines[3], std::string(LineProcess::MAX_LINE, 'x'));
        EXPECT_EQ(lines[4], "last");
        EXPECT_EQ(co_await proc->wait(), 0);
        EXPECT_FALSE(proc->running());
    });
}

TEST(LineProcess, TerminateKillsTheTreeAndEndsTheOutput) {
    run_loop([](Executor ex) -> awaitable<void> {
        std::string error;
        // wait keeps the shell alive beside the background sleep, so both are running when
        // terminate() is called.
        auto proc = co_await LineProcess::start(ex, shell("sleep 30 & echo $!; wait"), error);
        CO_ASSERT(proc != nullptr);
        auto line = co_await proc->read_line();
        const int grandchild = line ? first_number(*line) : -1;
        CO_ASSERT(grandchild > 0);
        EXPECT_TRUE(proc->running());
        proc->terminate();
        // The sleep inherited the output as well, so the stream must end although a grandchild had
        // it open.
        EXPECT_EQ(co_await proc->read_line(), std::nullopt);
        EXPECT_EQ(co_await proc->wait(), -1);
        EXPECT_FALSE(proc->running());
        EXPECT_TRUE(wait_until_gone(grandchild));
    });
}

TEST(LineProcess, DroppingTheLastHandleKillsTheChild) {
    run_loop([](Executor ex) -> awaitable<void> {
        std::string error;
        auto proc = co_await LineProcess::start(ex, shell("echo $$; sleep 30"), error);
        CO_ASSERT(proc != nullptr);
        auto line = co_await proc->read_line();
        const int child = line ? first_number(*line) : -1;
        CO_ASSERT(child > 0);
        // Releases the handle without terminate() or wait(), so only the pid is left to observe
        // the child by.
        proc.reset();
        EXPECT_TRUE(wait_until_gone(child));
    });
}

TEST(LineProcess, StartFailureGivesNoHandle) {
    run_loop([](Executor ex) -> awaitable<void> {
        std::string error;
        ProcessOptions options;
        options.argv = {"tessaro-no-such-program"};
        auto proc = co_await LineProcess::start(ex, options, error);
        EXPECT_EQ(proc, nullptr);
        // start() reports the reason through the string it was handed, since there is no handle to
        // ask.
        EXPECT_FALSE(error.empty());
        co_return;
    });
}

}  // namespace
}  // namespace tessaro::core
