// One ordered lane of input work per phone. A phone's input keeps its order
// while phones proceed independently, so a slow, unreachable or channel-less
// phone delays only itself, and the sender never waits for the slowest one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/cancellation_signal.hpp>

#include "core/asio.hpp"
#include "core/event.hpp"

namespace tessaro::input {

// What became of one input call across its target phones.
struct InputResult {
    std::size_t targets = 0;  // phones the input was meant for
    std::size_t sent = 0;     // phones where something went out (channel or adb)
    bool operator==(const InputResult&) const = default;
};

// The shares of one input call queued on several lanes; wait() ends when
// every share has run (or was superseded or dropped).
class InputBatch {
public:
    explicit InputBatch(core::Executor ex) : done_(std::move(ex)) {}

    void add_share() { ++pending_; ++result_.targets; }
    void finish_share(bool sent);
    // No more shares will be added.
    void seal();

    const InputResult& result() const { return result_; }
    core::awaitable<InputResult> wait();

private:
    std::size_t pending_ = 0;
    bool sealed_ = false;
    InputResult result_;
    core::AsyncEvent done_;
};

class InputLanes {
public:
    // Work for one phone; true when something reached the phone.
    using Work = std::function<core::awaitable<bool>()>;

    // A lane that holds this many waiting items refuses more: a phone that
    // takes nothing must not grow the memory without bound.
    static constexpr std::size_t LANE_CAPACITY = 512;

    InputLanes() = default;
    // Cancels the running lanes; their waiting items count as not sent.
    ~InputLanes();
    InputLanes(const InputLanes&) = delete;
    InputLanes& operator=(const InputLanes&) = delete;

    // Adds `work` at the end of the phone's lane and returns without waiting
    // for it. With `start_now`, an idle lane starts the work inside this
    // call, up to its first wait: a tap's bytes are on a live channel when
    // push() returns, instead of after two turns of a loop that carries a
    // hundred video streams. Work that may start a process (an adb
    // fallback) must not get `start_now`: it would hold up the phones
    // after it. With `move_pointer`, the work is a move of that pointer:
    // when the lane's last waiting item is a move of the same pointer, the
    // new move replaces it (the phone gets the newest position). A move
    // never replaces anything but a move directly before it, so no move
    // crosses a down or an up. False when the lane was full and the work
    // was dropped.
    bool push(core::Executor ex, const std::string& serial, Work work, std::shared_ptr<InputBatch> batch,
              bool start_now, std::optional<std::uint64_t> move_pointer = std::nullopt);

    // Moves replaced by a newer move of the same pointer, since the start.
    std::uint64_t coalesced_moves() const { return state_->coalesced; }
    // Items refused by a full lane, since the start.
    std::uint64_t dropped() const { return state_->dropped; }
    // Items waiting on the phone's lane (not counting one being run).
    std::size_t waiting(const std::string& serial) const;
    // Nothing runs or waits on the phone's lane: input done outside the
    // lane now keeps the phone's order.
    bool idle(const std::string& serial) const;

private:
    struct Item {
        Work work;
        std::shared_ptr<InputBatch> batch;
        std::optional<std::uint64_t> move_pointer;
    };
    struct Lane {
        std::deque<Item> items;
        bool running = false;
        // Cancels the lane's running coroutine.
        std::shared_ptr<boost::asio::cancellation_signal> cancel;
    };
    struct State {
        std::map<std::string, Lane> lanes;
        std::uint64_t coalesced = 0;
        std::uint64_t dropped = 0;
        bool closed = false;
    };
    static core::awaitable<void> run_lane(std::shared_ptr<State> state, std::string serial, bool start_now);

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tessaro::input
