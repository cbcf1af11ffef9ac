#pragma once
// Spreading independent items of work (a matching run's pages, panels and rescue targets; the chapters of
// an answer) over several threads while everything that depends on order stays on the calling thread.

#include <functional>

namespace kelvo::async {

/// The threads a batch may use. `count` counts the calling thread, which always works too; `post`
/// hands a task to a pool's other threads, and without it everything runs on the calling thread. A run
/// never waits for a posted task to start, so a busy pool only slows it down, and a task that starts after
/// its batch is over returns at once without touching it. Batches inside batches post to the same pool.
struct Threads {
    unsigned count = 1;
    std::function<void(std::function<void()>)> post;

    /// A pool of count − 1 threads of its own beside the calling one; its threads end and are joined when
    /// the last copy of the result is dropped.
    static Threads own(unsigned count);

    /// Up to `count` threads: the calling one and the engine's CPU pool.
    static Threads on_cpu_pool(unsigned count);
};

/// Runs `work(i)` for every i in [0, n), in claims of rising i, on up to `threads.count` threads, and calls
/// `done(i)` on the calling thread for i = 0, 1, … in order, each once items 0 to i have all ended. So
/// `done` sees the same sequence whatever the thread count. When `work` throws, no further item starts;
/// once every started item has ended, `done` is called for the items before the lowest failing one and
/// that item's exception is rethrown, exactly as a loop over i would have done it. An exception from `done`
/// stops the batch the same way and is rethrown once no item runs any more. `work` must be safe to call
/// from several threads at once for different i.
void ordered_for(const Threads& threads, int n, const std::function<void(int)>& work,
                 const std::function<void(int)>& done = {});

}  // namespace kelvo::async
