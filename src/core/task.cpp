// The coroutine runs under co_spawn with a cancellation slot bound to the
// task's own signal; its completion records the outcome and wakes joiners.
#include "core/task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "core/wait_list.hpp"

namespace tessaro::core {

struct Task::State {
    std::string name;
    asio::cancellation_signal signal;
    bool done = false;
    bool cancel_requested = false;
    std::exception_ptr error;
    detail::WaitList joiners;
};

bool is_cancellation(const std::exception& e) {
    const auto* system = dynamic_cast<const boost::system::system_error*>(&e);
    return system && system->code() == asio::error::operation_aborted;
}

namespace {

bool is_cancellation(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& err) {
        return core::is_cancellation(err);
    } catch (...) {
        return false;
    }
}

awaitable<void> run_body(std::shared_ptr<Task::State> state, awaitable<void> body) {
    // co_spawn would run the body inline up to its first wait; start it from
    // the executor's queue instead, so spawn() never re-enters its caller.
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, use_awaitable);
    if (state->cancel_requested) co_return;
    co_await std::move(body);
}

awaitable<void> call_body(std::function<awaitable<void>()> body) { co_await body(); }

}  // namespace

Task Task::spawn(Executor ex, std::function<awaitable<void>()> body, std::string name) {
    return spawn_awaitable(std::move(ex), call_body(std::move(body)), std::move(name));
}

Task Task::spawn_awaitable(Executor ex, awaitable<void> body, std::string name) {
    auto state = std::make_shared<State>();
    state->name = std::move(name);
    auto slot = state->signal.slot();
    // The completion handler keeps the state (and so the signal) alive for as
    // long as the coroutine runs.
    asio::co_spawn(std::move(ex), run_body(state, std::move(body)),
                   asio::bind_cancellation_slot(slot, [state](std::exception_ptr e) {
                       state->done = true;
                       if (e && !is_cancellation(e)) state->error = e;
                       state->joiners.wake_all();
                   }));
    return Task(std::move(state));
}

void Task::cancel() {
    if (!state_ || state_->done) return;
    state_->cancel_requested = true;
    state_->signal.emit(asio::cancellation_type::terminal);
}

bool Task::done() const { return !state_ || state_->done; }

bool Task::cancel_requested() const { return state_ && state_->cancel_requested; }

awaitable<bool> Task::join(duration limit) const {
    if (done()) co_return true;
    // Keep the state alive even if this handle is dropped meanwhile.
    auto state = state_;
    co_await detail::park(state->joiners, detail::deadline_after(limit));
    co_return state->done;
}

std::exception_ptr Task::error() const { return state_ ? state_->error : nullptr; }

const std::string& Task::name() const {
    static const std::string empty;
    return state_ ? state_->name : empty;
}

}  // namespace tessaro::core
