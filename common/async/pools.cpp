#include "async/pools.hpp"

#include <algorithm>
#include <thread>

namespace kelvo::async {

unsigned cpu_pool_size() {
    static const unsigned n = std::max(2u, std::thread::hardware_concurrency());
    return n;
}

unsigned io_pool_size() { return 16; }

// The pools are never destroyed: at exit a worker may still be inside a long call, and joining it would hold
// the process open.
boost::asio::thread_pool& cpu_pool() {
    static auto* pool = new boost::asio::thread_pool(cpu_pool_size());
    return *pool;
}

boost::asio::thread_pool& io_pool() {
    static auto* pool = new boost::asio::thread_pool(io_pool_size());
    return *pool;
}

}  // namespace kelvo::async
