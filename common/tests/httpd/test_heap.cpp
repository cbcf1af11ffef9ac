// The heap the engine sets up before its loop starts.
#include <gtest/gtest.h>
#include <jemalloc/jemalloc.h>

#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "httpd/server.hpp"

namespace kelvo::httpd {
namespace {

unsigned heap_of_this_thread() {
    unsigned arena = 0;
    std::size_t size = sizeof arena;
    EXPECT_EQ(::mallctl("thread.arena", &arena, &size, nullptr, 0), 0);
    return arena;
}

// A worker that holds its heap's lock while it is off its core must never make the loop wait: the loop's
// thread allocates from a heap that none of the many threads started after it is given.
TEST(Heap, TheLoopsThreadAllocatesFromAHeapOfItsOwn) {
    configure_heap();
    const unsigned loop = heap_of_this_thread();
    // More threads at once than jemalloc has shared heaps, so that some of them must share one.
    std::vector<unsigned> workers(4 * std::thread::hardware_concurrency() + 8);
    std::latch all_chosen(static_cast<std::ptrdiff_t>(workers.size()));
    std::vector<std::thread> threads;
    for (auto& heap : workers) {
        threads.emplace_back([&heap, &all_chosen] {
            auto block = std::make_unique<char[]>(100);
            heap = heap_of_this_thread();
            all_chosen.arrive_and_wait();
        });
    }
    for (auto& t : threads) t.join();
    for (unsigned heap : workers) EXPECT_NE(heap, loop);
    EXPECT_EQ(heap_of_this_thread(), loop);
}

}  // namespace
}  // namespace kelvo::httpd
