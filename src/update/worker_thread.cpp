#include "update/worker_thread.hpp"

namespace tessaro::update {

boost::asio::thread_pool& update_workers() {
  // Never destroyed: a download may still run when the process ends.
  static auto* pool = new boost::asio::thread_pool(2);
  return *pool;
}

}  // namespace tessaro::update
