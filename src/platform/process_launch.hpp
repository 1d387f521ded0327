// How a child process is created so that its whole tree can be ended later:
// a process group of its own on POSIX; on Windows no console window and a
// kill-on-close Job Object that holds the child and its descendants.
// Only the process runner (core/process.cpp) includes this header.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Boost.Process 1.81 relies on these being included first.
#include <boost/asio.hpp>
#include <boost/optional.hpp>
#include <boost/type_traits.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <boost/process/v2/process.hpp>

namespace tessaro::platform {

namespace bp = boost::process::v2;

using EnvironmentList = std::vector<std::pair<std::string, std::string>>;

struct ChildSpec {
    std::filesystem::path exe;              // a full path (see find_program)
    std::vector<std::string> args;          // the arguments after argv[0]
    std::optional<EnvironmentList> env;     // the whole environment; nullopt = inherit ours
    std::filesystem::path cwd;              // empty = ours
};

// The parent's ends of the child's standard streams.
struct ChildIo {
    explicit ChildIo(boost::asio::any_io_executor ex) : in(ex), out(ex), err(ex) {}

    bool pipe_stdin = false;    // `in` feeds the child's stdin; otherwise stdin is the null device
    bool merge_stderr = false;  // stderr goes into the stdout pipe too; `err` stays closed

    boost::asio::writable_pipe in;
    boost::asio::readable_pipe out;
    boost::asio::readable_pipe err;
};

// A started child and whatever ties its descendants to it.
struct Child {
    bp::process process;
    // Windows: the Job Object (closing it kills the tree); unused on POSIX,
    // where the group id is the child's pid.
    std::shared_ptr<void> tree;
};

// Starts the child with its streams connected to `io`. nullopt with `error`
// set when it could not be started (nothing is left running then).
std::optional<Child> launch_child(boost::asio::any_io_executor ex, const ChildSpec& spec, ChildIo& io,
                                  std::string& error);

// Kills the child and every descendant still in its group or job, at once.
// Does not reap: wait on child.process afterwards.
void kill_tree(Child& child);

// Asks the child itself to end, as a user closing it would: SIGTERM on
// POSIX, WM_CLOSE to its top-level windows on Windows. It may ignore it.
void ask_to_end(Child& child);

// The child's exit code after a completed wait: the value it passed to exit,
// or -1 when a signal ended it.
int exit_code_of(const bp::process& process);

// This process's environment, in its order.
EnvironmentList current_environment();

// Whether two environment names are the same variable (case-insensitive on
// Windows).
bool same_env_name(std::string_view a, std::string_view b);

// `name` resolved like the shell does: with a folder part it is taken as is
// when it names an executable file; a bare name is searched on PATH (with
// PATHEXT on Windows). nullopt when not found.
std::optional<std::filesystem::path> find_program(std::string_view name);

}  // namespace tessaro::platform
