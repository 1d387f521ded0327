// The per-phone input lanes: each lane's coroutine runs its items one after
// the other and ends when the lane is empty; the next push starts a new one.
#include "input/input_lanes.hpp"

#include <exception>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/task.hpp"

namespace tessaro::input {

void InputBatch::finish_share(bool sent) {
    if (sent) ++result_.sent;
    if (pending_ > 0) --pending_;
    if (sealed_ && pending_ == 0) done_.set();
}

void InputBatch::seal() {
    sealed_ = true;
    if (pending_ == 0) done_.set();
}

core::awaitable<InputResult> InputBatch::wait() {
    if (!(sealed_ && pending_ == 0)) co_await done_.wait();
    co_return result_;
}

InputLanes::~InputLanes() {
    state_->closed = true;
    for (auto& [serial, lane] : state_->lanes) {
        if (lane.running && lane.cancel) lane.cancel->emit(boost::asio::cancellation_type::terminal);
        for (Item& item : lane.items) item.batch->finish_share(false);
        lane.items.clear();
    }
}

std::size_t InputLanes::waiting(const std::string& serial) const {
    const auto it = state_->lanes.find(serial);
    return it == state_->lanes.end() ? 0 : it->second.items.size();
}

bool InputLanes::idle(const std::string& serial) const {
    const auto it = state_->lanes.find(serial);
    return it == state_->lanes.end() || (!it->second.running && it->second.items.empty());
}

bool InputLanes::push(core::Executor ex, const std::string& serial, Work work, std::shared_ptr<InputBatch> batch,
                      bool start_now, std::optional<std::uint64_t> move_pointer) {
    Lane& lane = state_->lanes[serial];
    batch->add_share();
    if (move_pointer && !lane.items.empty() && lane.items.back().move_pointer == move_pointer) {
        // The waiting move would only be overtaken: the phone gets the newer.
        Item& last = lane.items.back();
        last.batch->finish_share(false);
        last.work = std::move(work);
        last.batch = std::move(batch);
        ++state_->coalesced;
        return true;
    }
    if (lane.items.size() >= LANE_CAPACITY) {
        ++state_->dropped;
        batch->finish_share(false);
        return false;
    }
    lane.items.push_back(Item{std::move(work), std::move(batch), move_pointer});
    if (!lane.running) {
        lane.running = true;
        auto signal = std::make_shared<boost::asio::cancellation_signal>();
        lane.cancel = signal;
        // co_spawn runs the lane inline up to its first wait (or, without
        // start_now, up to its first turn of the loop). Nothing of `lane` is
        // touched after this: the lane may have ended already.
        boost::asio::co_spawn(std::move(ex), run_lane(state_, serial, start_now),
                              boost::asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
    }
    return true;
}

core::awaitable<void> InputLanes::run_lane(std::shared_ptr<State> state, std::string serial, bool start_now) {
    if (!start_now) {
        auto executor = co_await boost::asio::this_coro::executor;
        co_await boost::asio::post(executor, core::use_awaitable);
    }
    for (;;) {
        if (state->closed) co_return;
        Lane& lane = state->lanes[serial];
        if (lane.items.empty()) {
            lane.running = false;
            co_return;
        }
        Item item = std::move(lane.items.front());
        lane.items.pop_front();
        bool sent = false;
        try {
            sent = co_await item.work();
        } catch (const std::exception& e) {
            // One phone's failure is its own; a cancellation ends the lane.
            if (core::is_cancellation(e)) {
                item.batch->finish_share(false);
                throw;
            }
        }
        item.batch->finish_share(sent);
    }
}

}  // namespace tessaro::input
