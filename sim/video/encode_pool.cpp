// One process-wide encoder pool, sized for a 2-core machine up to a few cores.
#include "video/encode_pool.hpp"

#include <algorithm>
#include <thread>

namespace tessaro::sim {

boost::asio::thread_pool& encode_pool() {
    static boost::asio::thread_pool pool(std::clamp(std::thread::hardware_concurrency(), 2u, 4u));
    return pool;
}

}  // namespace tessaro::sim
