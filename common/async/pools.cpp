#include "async/pools.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>

#include "sys/machine.hpp"

namespace kelvo::async {

unsigned cpu_pool_size() {
    static const unsigned n = std::max(2u, sys::usable_cores());
    return n;
}

unsigned io_pool_size() { return 16; }

// The pools are never destroyed: at exit a worker may still be inside a long call, and joining it would hold
// the process open.
boost::asio::thread_pool& cpu_pool() {
    static auto* pool = [] {
        const unsigned n = cpu_pool_size();
        auto* p = new boost::asio::thread_pool(n);
        // The pool's threads keep every core busy during large work (an import, a match), and the event loop
        // that answers every request must not wait behind them for a core: they run five steps nicer than the
        // process (a loop thread competing with one of them gets three quarters of that core). Each thread
        // lowers its own priority and then waits for the others, so every thread takes exactly one such task.
        struct Lowering {
            std::mutex mutex;
            std::condition_variable done;
            unsigned left;
        };
        auto lowering = std::make_shared<Lowering>();
        lowering->left = n;
        for (unsigned i = 0; i < n; ++i) {
            boost::asio::post(*p, [lowering] {
                const auto self = static_cast<id_t>(::gettid());
                ::setpriority(PRIO_PROCESS, self, std::min(19, ::getpriority(PRIO_PROCESS, self) + 5));
                std::unique_lock lock(lowering->mutex);
                if (--lowering->left == 0) lowering->done.notify_all();
                lowering->done.wait(lock, [&] { return lowering->left == 0; });
            });
        }
        std::unique_lock lock(lowering->mutex);
        lowering->done.wait(lock, [&] { return lowering->left == 0; });
        return p;
    }();
    return *pool;
}

boost::asio::thread_pool& io_pool() {
    static auto* pool = new boost::asio::thread_pool(io_pool_size());
    return *pool;
}

}  // namespace kelvo::async
