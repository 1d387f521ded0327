// A wake-up signal for coroutines on one io_context thread: wait() suspends
// until notify_all(); the waiter re-checks its own condition afterwards.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>

namespace tessaro::sim::adb {

class Notifier {
public:
    explicit Notifier(boost::asio::any_io_executor ex) : timer_(ex, boost::asio::steady_timer::time_point::max()) {}

    boost::asio::awaitable<void> wait() {
        boost::system::error_code ec;
        co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }

    void notify_all() { timer_.cancel(); }

private:
    boost::asio::steady_timer timer_;
};

}  // namespace tessaro::sim::adb
