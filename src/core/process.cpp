// The process runner: every child goes through platform::launch_child, so
// that each one can be killed together with its descendants.
#include "core/process.hpp"

#include <algorithm>
#include <array>
#include <future>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "core/event.hpp"
#include "core/task.hpp"
#include "core/timing.hpp"
#include "platform/process_launch.hpp"

namespace tessaro::core {

namespace {

// After the child exits, a descendant that escaped its group (a daemon such
// as the adb server) may still hold the output pipes open; the output is
// read for this long more, then given up.
constexpr auto DRAIN_AFTER_EXIT = std::chrono::seconds(2);

struct Prepared {
    platform::ChildSpec spec;
    std::string error;  // set when the child cannot be started
};

Prepared prepare(const ProcessOptions& options) {
    Prepared p;
    if (options.argv.empty()) {
        p.error = "cannot start a child: empty command";
        return p;
    }
    auto exe = platform::find_program(options.argv.front());
    if (!exe) {
        p.error = "cannot start '" + options.argv.front() + "': No such file or directory";
        return p;
    }
    p.spec.exe = std::move(*exe);
    p.spec.args.assign(options.argv.begin() + 1, options.argv.end());
    p.spec.cwd = options.cwd;
    if (options.env || !options.env_add.empty()) {
        platform::EnvironmentList env;
        if (options.env) env.assign(options.env->begin(), options.env->end());
        else env = platform::current_environment();
        for (const auto& [name, value] : options.env_add) {
            // (An init-capture: clang 14 cannot capture a structured binding.)
            auto same = [&key = name](const auto& entry) { return platform::same_env_name(entry.first, key); };
            auto it = std::find_if(env.begin(), env.end(), same);
            if (it != env.end()) it->second = value;
            else env.emplace_back(name, value);
        }
        p.spec.env = std::move(env);
    }
    return p;
}

// Owns a started child: kills its tree unless it was reaped normally.
struct ChildOwner {
    platform::Child child;
    bool reaped = false;

    ~ChildOwner() {
        // The process object then kills the child and waits for it.
        if (!reaped) platform::kill_tree(child);
    }
};

awaitable<void> read_all(asio::readable_pipe& pipe, std::string& out) {
    std::array<char, 16 * 1024> chunk;
    for (;;) {
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(chunk), asio::as_tuple(use_awaitable));
        out.append(chunk.data(), n);
        if (ec) co_return;
    }
}

awaitable<void> write_all(asio::writable_pipe& pipe, const std::string& data) {
    // EPIPE (the child exited without reading) is not a failure of ours.
    co_await asio::async_write(pipe, asio::buffer(data), asio::as_tuple(use_awaitable));
    boost::system::error_code ignored;
    pipe.close(ignored);
}

// Waits for the child, then for its output to end (or DRAIN_AFTER_EXIT).
awaitable<void> wait_for_exit(ChildOwner& owner, platform::ChildIo& io, AsyncEvent& output_done) {
    auto [ec, code] = co_await owner.child.process.async_wait(asio::as_tuple(use_awaitable));
    (void)code;
    if (ec) throw boost::system::system_error(ec);
    owner.reaped = true;
    {
        // The child is gone: whatever of its stdin is still unwritten stays so.
        boost::system::error_code ignored;
        io.in.close(ignored);
    }
    // (Named first: g++ 12 can miscompile a co_await inside an if condition.)
    const bool drained = co_await with_timeout(output_done.wait(), DRAIN_AFTER_EXIT);
    if (!drained) {
        boost::system::error_code ignored;
        io.out.close(ignored);
        io.err.close(ignored);
    }
}

// An io_context with a thread of its own, started on first use and left
// running until the process ends (never destroyed: callers may run during
// exit). A handler that escapes must not end it for every later caller.
class BackgroundLoop {
  public:
    BackgroundLoop() : work_(asio::make_work_guard(context_)) {
        std::thread([this] {
            for (;;) {
                try {
                    context_.run();
                    return;
                } catch (...) {
                }
            }
        }).detach();
    }
    asio::io_context& context() { return context_; }

  private:
    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
};

// The loop that starts run_process's children. Starting one blocks the
// starting thread until the child has exec'd (milliseconds for a large
// process on a loaded machine); on the service loop that delayed every
// input event and stream behind each periodic adb command. It lives until
// the process ends: a child's parent-death signal fires when the thread
// that started it ends.
asio::io_context& launch_context() {
    static BackgroundLoop* loop = new BackgroundLoop();
    return loop->context();
}

// The loop that runs the children of blocking callers. A private io_context
// per call would start and end Asio's Windows timer thread each time; under
// Wine the heap was found corrupted right after such an end (about one start
// in thirty crashed; a timer alone did it).
asio::io_context& blocking_context() {
    static BackgroundLoop* loop = new BackgroundLoop();
    return loop->context();
}

// launch_child on the launch thread; the caller's loop goes on meanwhile.
// The child's handle and pipes are bound to `ex` there (registering with a
// running io_context from another thread is safe; nothing else touches `io`
// until this completes). Not cancellable: the launch thread writes into `io`
// and `error` until it posts the result back.
awaitable<std::optional<platform::Child>> launch_off_loop(Executor ex, const platform::ChildSpec& spec,
                                                          platform::ChildIo& io, std::string& error) {
    using Result = std::optional<platform::Child>;
    auto result = std::make_shared<Result>();
    auto start = [&spec, &io, &error, ex, result](auto handler) {
        auto work = asio::make_work_guard(ex);
        asio::post(launch_context(),
                   [&spec, &io, &error, ex, result, work = std::move(work), handler = std::move(handler)]() mutable {
                       try {
                           *result = platform::launch_child(ex, spec, io, error);
                       } catch (const std::exception& e) {
                           // The caller must hear back in any case.
                           *result = std::nullopt;
                           error = e.what();
                       }
                       asio::post(ex, std::move(handler));
                   });
    };
    // Named first: g++ 12 mishandles temporaries inside a co_await expression.
    auto launched = asio::async_initiate<decltype(use_awaitable), void()>(std::move(start), use_awaitable);
    co_await std::move(launched);
    co_return std::move(*result);
}

}  // namespace

awaitable<ProcessResult> run_process(ProcessOptions options) {
    ProcessResult result;
    Prepared prepared = prepare(options);
    if (!prepared.error.empty()) {
        result.start_failed = true;
        result.error = std::move(prepared.error);
        co_return result;
    }
    auto ex = co_await asio::this_coro::executor;
    platform::ChildIo io(ex);
    io.pipe_stdin = options.stdin_data.has_value();
    auto started = co_await launch_off_loop(ex, prepared.spec, io, result.error);
    if (!started) {
        result.start_failed = true;
        co_return result;
    }
    ChildOwner owner{std::move(*started)};

    AsyncEvent output_done(ex);
    int readers_left = 2;
    auto reader = [&](asio::readable_pipe& pipe, std::string& out) {
        return [&pipe, &out, &readers_left, &output_done]() -> awaitable<void> {
            co_await read_all(pipe, out);
            if (--readers_left == 0) output_done.set();
        };
    };
    std::vector<std::function<awaitable<void>()>> parts{
        reader(io.out, result.out),
        reader(io.err, result.err),
        [&]() -> awaitable<void> { co_await wait_for_exit(owner, io, output_done); },
    };
    if (options.stdin_data)
        parts.push_back([&]() -> awaitable<void> { co_await write_all(io.in, *options.stdin_data); });

    auto run_all = [&]() -> awaitable<void> {
        auto errors = co_await gather(std::move(parts));
        for (auto& e : errors)
            if (e) std::rethrow_exception(e);
    };
    std::exception_ptr failure;
    try {
        co_await with_timeout(run_all(), options.timeout);
    } catch (...) {
        failure = std::current_exception();
    }
    const auto cancel_state = co_await asio::this_coro::cancellation_state;
    if (failure && cancel_state.cancelled() != asio::cancellation_type::none)
        std::rethrow_exception(failure);  // our caller is cancelled; the owner kills the tree
    if (owner.reaped) {
        // It exited: a time-out while its last output drained does not count.
        result.exit_code = platform::exit_code_of(owner.child.process);
        co_return result;
    }
    // Timed out, or waiting for it failed: end the tree and reap it.
    platform::kill_tree(owner.child);
    boost::system::error_code ignored;
    io.out.close(ignored);
    io.err.close(ignored);
    io.in.close(ignored);
    auto [ec, code] = co_await owner.child.process.async_wait(asio::as_tuple(use_awaitable));
    (void)code;
    owner.reaped = !ec;
    result.exit_code = -1;
    if (!failure) {
        result.timed_out = true;
    } else {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            result.error = e.what();
        }
    }
    co_return result;
}

ProcessResult run_process_blocking(ProcessOptions options) {
    std::promise<ProcessResult> promise;
    auto finished = promise.get_future();
    // The handler owns the promise, so the shared state outlives set_value on
    // the loop thread even when this caller returns the moment it is ready.
    asio::co_spawn(blocking_context(), run_process(std::move(options)),
                   [promise = std::move(promise)](std::exception_ptr e, ProcessResult r) mutable {
                       if (e) {
                           r = ProcessResult{};
                           r.start_failed = true;
                           try {
                               std::rethrow_exception(e);
                           } catch (const std::exception& err) {
                               r.error = err.what();
                           } catch (...) {
                               r.error = "unknown failure";
                           }
                       }
                       promise.set_value(std::move(r));
                   });
    return finished.get();
}

std::optional<std::filesystem::path> find_executable(std::string_view name) { return platform::find_program(name); }

std::string to_utf8_text(std::string_view bytes) {
    static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        // Length of the sequence and the allowed range of its second byte
        // (which rules out overlong forms, surrogates and values > U+10FFFF).
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c == 0xE0) len = 3, lo = 0xA0;
        else if (c >= 0xE1 && c <= 0xEC) len = 3;
        else if (c == 0xED) len = 3, hi = 0x9F;
        else if (c >= 0xEE && c <= 0xEF) len = 3;
        else if (c == 0xF0) len = 4, lo = 0x90;
        else if (c >= 0xF1 && c <= 0xF3) len = 4;
        else if (c == 0xF4) len = 4, hi = 0x8F;
        if (len == 0) {
            out += REPLACEMENT;
            ++i;
            continue;
        }
        // One replacement for the longest valid prefix of a broken sequence.
        std::size_t k = 1;
        while (k < len && i + k < n) {
            const unsigned char b = s[i + k];
            const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
            if (!ok) break;
            ++k;
        }
        if (k == len) out.append(bytes.substr(i, len));
        else out += REPLACEMENT;
        i += k;
    }
    return out;
}

// ---- LineProcess ---------------------------------------------------------

struct LineProcess::Impl {
    explicit Impl(Executor ex) : io(ex), exited_event(ex) {}

    platform::ChildIo io;
    std::optional<platform::Child> child;
    std::string buffer;
    bool end_of_output = false;
    bool dropping_rest_of_line = false;
    bool exited = false;
    int exit_code = -1;
    AsyncEvent exited_event;
};

namespace {

awaitable<void> reap(std::shared_ptr<LineProcess::Impl> impl) {
    auto [ec, code] = co_await impl->child->process.async_wait(asio::as_tuple(use_awaitable));
    (void)code;
    impl->exit_code = ec ? -1 : platform::exit_code_of(impl->child->process);
    impl->exited = true;
    impl->exited_event.set();
}

}  // namespace

awaitable<std::shared_ptr<LineProcess>> LineProcess::start(Executor ex, ProcessOptions options, std::string& error) {
    Prepared prepared = prepare(options);
    if (!prepared.error.empty()) {
        error = std::move(prepared.error);
        co_return nullptr;
    }
    auto impl = std::make_shared<Impl>(ex);
    impl->io.merge_stderr = true;
    auto started = co_await launch_off_loop(ex, prepared.spec, impl->io, error);
    if (!started) co_return nullptr;
    impl->child = std::move(started);
    const int pid = impl->child->process.id();
    // The reaper holds the state until the child has been reaped, whatever
    // happens to the handle.
    Task::spawn(ex, [impl]() -> awaitable<void> { co_await reap(impl); }, "reap child");
    co_return std::shared_ptr<LineProcess>(new LineProcess(std::move(impl), pid));
}

LineProcess::~LineProcess() {
    if (impl_ && !impl_->exited) terminate();
}

awaitable<std::optional<std::string>> LineProcess::read_line() {
    auto impl = impl_;  // keeps the state alive across the waits
    std::string& buf = impl->buffer;
    for (;;) {
        const auto newline = buf.find('\n');
        if (impl->dropping_rest_of_line) {
            if (newline != std::string::npos) {
                buf.erase(0, newline + 1);
                impl->dropping_rest_of_line = false;
                continue;
            }
            buf.clear();
        } else if (newline != std::string::npos) {
            std::size_t len = newline;
            if (len > 0 && buf[len - 1] == '\r') --len;
            std::string line = buf.substr(0, std::min(len, MAX_LINE));
            buf.erase(0, newline + 1);
            co_return line;
        } else if (buf.size() >= MAX_LINE) {
            std::string line = buf.substr(0, MAX_LINE);
            buf.clear();
            impl->dropping_rest_of_line = true;
            co_return line;
        }
        if (impl->end_of_output) {
            if (buf.empty() || impl->dropping_rest_of_line) co_return std::nullopt;
            std::string line = std::move(buf);
            buf.clear();
            if (!line.empty() && line.back() == '\r') line.pop_back();
            co_return line;
        }
        std::array<char, 8192> chunk;
        auto [ec, n] = co_await impl->io.out.async_read_some(asio::buffer(chunk), asio::as_tuple(use_awaitable));
        buf.append(chunk.data(), n);
        if (ec) {
            // A cancelled read ends the caller; it is not the end of output.
            const auto cancel_state = co_await asio::this_coro::cancellation_state;
            if (ec == asio::error::operation_aborted && cancel_state.cancelled() != asio::cancellation_type::none)
                throw boost::system::system_error(ec);
            impl->end_of_output = true;
        }
    }
}

awaitable<int> LineProcess::wait() {
    auto impl = impl_;
    co_await impl->exited_event.wait();
    co_return impl->exit_code;
}

bool LineProcess::running() const { return impl_ && !impl_->exited; }

void LineProcess::ask_to_end() {
    if (impl_ && impl_->child && !impl_->exited) platform::ask_to_end(*impl_->child);
}

void LineProcess::terminate() {
    if (!impl_ || !impl_->child) return;
    platform::kill_tree(*impl_->child);
    // A descendant outside the group could keep the pipe open; stop reading.
    boost::system::error_code ignored;
    impl_->io.out.close(ignored);
}

}  // namespace tessaro::core
