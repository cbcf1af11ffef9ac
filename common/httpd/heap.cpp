#include <jemalloc/jemalloc.h>

#include <atomic>
#include <string>

#include <boost/asio/post.hpp>

#include "async/pools.hpp"
#include "httpd/server.hpp"

// jemalloc's settings, read at its first allocation, before main. Fresh memory is costly here (each page is
// faulted in and zeroed), so:
// - Every worker thread (the pools', libvips's) shares one heap: what one frees, the next reuses on whatever
//   thread it runs. With a heap per thread, freed pages sat in the heaps of threads that had moved on, and a
//   match faulted in four times the pages.
// - Heap memory comes in 2 MiB pages where the system grants them, which also makes jemalloc clear recycled
//   memory for calloc in place rather than give it back and fault it in again.
// - Freed pages stay for about a second (then go back at once: no lazy second stage), long enough that work
//   repeated soon (a matcher's decodes, one request after another) finds them in place, short enough that a
//   large job's memory leaves the process soon after it. jemalloc's own thread gives them back, never some
//   request's malloc or free.
// - Blocks of 8 MiB and more follow the same rules instead of a heap of their own whose pages go back the
//   moment they are freed (decoded pages are that large).
const char* malloc_conf =  // declared by jemalloc.h, with C linkage
    "narenas:1,thp:always,background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0,oversize_threshold:0";

namespace kelvo::httpd {

void configure_heap() {
    // The calling thread (the engine's event loop) allocates from a heap no other thread is given, so it never
    // waits for a lock that a busy (and nicer) worker holds while it builds or frees a large document.
    unsigned own = 0;
    std::size_t size = sizeof own;
    if (::mallctl("arenas.create", &own, &size, nullptr, 0) == 0)
        ::mallctl("thread.arena", nullptr, nullptr, &own, sizeof own);
}

void give_back_free_memory() {
    static std::atomic<bool> pending{false};
    if (pending.exchange(true)) return;
    boost::asio::post(async::io_pool(), [] {
        static const std::string purge_every_heap = "arena." + std::to_string(MALLCTL_ARENAS_ALL) + ".purge";
        pending = false;
        ::mallctl(purge_every_heap.c_str(), nullptr, nullptr, nullptr, 0);
    });
}

}  // namespace kelvo::httpd
