// The farm's phone threads.
#include "farm/phone_thread.hpp"

namespace tessaro::sim {

// Runs an io_context on its own thread; the work guard keeps run() from returning while nothing is
// queued.
PhoneThread::PhoneThread() : io_(1), work_(boost::asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}

PhoneThread::~PhoneThread() { stop(); }

void PhoneThread::stop() {
    // Only the first call goes further, so the destructor may follow an explicit stop().
    if (stopped_.exchange(true)) return;
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
}

}  // namespace tessaro::sim
