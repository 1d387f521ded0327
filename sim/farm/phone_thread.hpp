// A thread of the farm with an io_context of its own. The phones placed on
// it run their transport, shell and scrcpy server there, so one phone busy
// with a broadcast's input does not hold up the next, as each real phone
// applies its input on its own device.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <thread>

namespace tessaro::sim {

class PhoneThread {
public:
    // Starts the thread; it runs until stop().
    PhoneThread();
    ~PhoneThread();
    PhoneThread(const PhoneThread&) = delete;
    PhoneThread& operator=(const PhoneThread&) = delete;

    boost::asio::any_io_executor executor() { return io_.get_executor(); }
    // The caller runs on this thread.
    bool running_here() { return io_.get_executor().running_in_this_thread(); }
    // Ends the loop where it stands and joins the thread; what was pending
    // stays pending until the io_context goes.
    void stop();
    bool stopped() const { return stopped_; }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::atomic<bool> stopped_{false};
    std::thread thread_;
};

}  // namespace tessaro::sim
