#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "async/parallel.hpp"

using namespace kelvo::async;

namespace {

// Threads of a pool that is never free: every posted task waits until the test runs it by hand.
struct HeldPool {
    std::mutex m;
    std::vector<std::function<void()>> tasks;
    Threads threads(unsigned count) {
        return Threads{count, [this](std::function<void()> task) {
                           std::lock_guard lock(m);
                           tasks.push_back(std::move(task));
                       }};
    }
};

}  // namespace

TEST(OrderedFor, EveryItemRunsOnceAndDoneFollowsItemOrder) {
    for (unsigned count : {1u, 2u, 8u}) {
        for (int n : {0, 1, 5, 200}) {
            std::vector<std::atomic<int>> runs(static_cast<std::size_t>(n));
            std::vector<int> done;
            ordered_for(
                Threads::own(count), n, [&](int i) { runs[static_cast<std::size_t>(i)]++; },
                [&](int i) {
                    // Every item up to i has ended before done(i).
                    for (int j = 0; j <= i; ++j) EXPECT_EQ(runs[static_cast<std::size_t>(j)].load(), 1);
                    done.push_back(i);
                });
            std::vector<int> want;
            for (int i = 0; i < n; ++i) want.push_back(i);
            EXPECT_EQ(done, want) << count << " threads, " << n << " items";
            for (const auto& r : runs) EXPECT_EQ(r.load(), 1);
        }
    }
}

TEST(OrderedFor, TheLowestFailingItemsErrorWinsAfterTheItemsBeforeIt) {
    for (unsigned count : {1u, 2u, 8u}) {
        for (int round = 0; round < 20; ++round) {
            std::vector<int> done;
            std::atomic<int> running{0};
            try {
                ordered_for(
                    Threads::own(count), 40,
                    [&](int i) {
                        ++running;
                        struct Leave {
                            std::atomic<int>& r;
                            ~Leave() { --r; }
                        } leave{running};
                        if (i == 3 || i == 7) throw std::runtime_error("item " + std::to_string(i));
                    },
                    [&](int i) { done.push_back(i); });
                ADD_FAILURE() << "no error";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "item 3");
            }
            EXPECT_EQ(done, (std::vector<int>{0, 1, 2}));
            EXPECT_EQ(running.load(), 0);
        }
    }
}

TEST(OrderedFor, AnErrorFromDoneEndsTheBatchWithNothingLeftRunning) {
    std::atomic<int> running{0};
    std::vector<int> done;
    EXPECT_THROW(ordered_for(
                     Threads::own(4), 1000,
                     [&](int) {
                         ++running;
                         --running;
                     },
                     [&](int i) {
                         done.push_back(i);
                         if (i == 5) throw std::logic_error("stop");
                     }),
                 std::logic_error);
    EXPECT_EQ(running.load(), 0);
    EXPECT_EQ(done.size(), 6u);
}

TEST(OrderedFor, ABusyPoolLeavesTheWorkToTheCallerAndLateTasksDoNothing) {
    HeldPool pool;
    std::vector<int> ran;
    ordered_for(pool.threads(8), 10, [&](int i) { ran.push_back(i); });
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    ASSERT_EQ(pool.tasks.size(), 7u);
    // The batch is over and its work function gone; its tasks start now and must not call it.
    for (auto& task : pool.tasks) task();
    EXPECT_EQ(ran.size(), 10u);
}

TEST(OrderedFor, BatchesInsideBatchesShareOnePool) {
    const Threads threads = Threads::own(4);
    std::vector<std::vector<int>> inner(12);
    std::vector<int> outer_done;
    ordered_for(
        threads, 12,
        [&](int i) {
            std::vector<std::atomic<int>> hits(50);
            ordered_for(
                threads, 50, [&](int j) { hits[static_cast<std::size_t>(j)]++; },
                [&](int j) { inner[static_cast<std::size_t>(i)].push_back(hits[static_cast<std::size_t>(j)].load()); });
        },
        [&](int i) { outer_done.push_back(i); });
    EXPECT_EQ(outer_done.size(), 12u);
    for (const auto& seen : inner) EXPECT_EQ(seen, std::vector<int>(50, 1));
}
