// The worker pool; see worker_call.hpp.
#include "balances/worker_call.hpp"

namespace tessaro::balances {

boost::asio::thread_pool& worker_pool() {
  static boost::asio::thread_pool pool(2);
  return pool;
}

}  // namespace tessaro::balances
