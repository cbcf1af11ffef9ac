#include "async/parallel.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "async/pools.hpp"

namespace kelvo::async {
namespace {

// The shared state of one batch. Helpers hold it by shared_ptr, so a pool task that starts after the batch
// is over finds it stopped or exhausted and returns without calling `work`, whose captures may be gone.
struct Batch {
    std::mutex m;
    std::condition_variable changed;
    int n = 0;
    int next = 0;     // first item nobody has claimed
    int running = 0;  // items claimed and not yet ended
    bool stopped = false;
    int failed = -1;  // the lowest item whose work threw
    std::exception_ptr error;
    std::vector<char> ended;
    const std::function<void(int)>* work = nullptr;

    // Claims the next item and runs it with the lock released; false when there is none to claim.
    bool run_one(std::unique_lock<std::mutex>& lock) {
        if (stopped || next >= n) return false;
        const int i = next++;
        ++running;
        lock.unlock();
        std::exception_ptr thrown;
        try {
            (*work)(i);
        } catch (...) {
            thrown = std::current_exception();
        }
        lock.lock();
        --running;
        ended[static_cast<std::size_t>(i)] = 1;
        if (thrown) {
            stopped = true;
            if (failed < 0 || i < failed) {
                failed = i;
                error = thrown;
            }
        }
        changed.notify_all();
        return true;
    }

    void help() {
        std::unique_lock lock(m);
        while (run_one(lock)) {
        }
    }
};

// Whatever way the caller leaves, no item of the batch is still running: nothing the batch started
// outlives it.
struct Settle {
    Batch& batch;
    ~Settle() {
        std::unique_lock lock(batch.m);
        batch.stopped = true;
        batch.changed.wait(lock, [&] { return batch.running == 0; });
    }
};

// The threads of Threads::own. Tasks still queued when it closes are batch helpers whose batches are over;
// they are dropped unrun.
class OwnPool {
public:
    explicit OwnPool(unsigned threads) {
        for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { serve(); });
    }
    ~OwnPool() {
        {
            std::lock_guard lock(m_);
            closed_ = true;
        }
        ready_.notify_all();
        for (auto& t : threads_) t.join();
    }
    void post(std::function<void()> task) {
        {
            std::lock_guard lock(m_);
            tasks_.push_back(std::move(task));
        }
        ready_.notify_one();
    }

private:
    void serve() {
        std::unique_lock lock(m_);
        for (;;) {
            ready_.wait(lock, [&] { return closed_ || !tasks_.empty(); });
            if (closed_) return;
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
    }

    std::mutex m_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> tasks_;
    bool closed_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace

Threads Threads::own(unsigned count) {
    if (count <= 1) return Threads{};
    auto pool = std::make_shared<OwnPool>(count - 1);
    return Threads{count, [pool](std::function<void()> task) { pool->post(std::move(task)); }};
}

Threads Threads::on_cpu_pool(unsigned count) {
    if (count <= 1) return Threads{};
    return Threads{count, [](std::function<void()> task) { boost::asio::post(async::cpu_pool(), std::move(task)); }};
}

void ordered_for(const Threads& threads, int n, const std::function<void(int)>& work,
                 const std::function<void(int)>& done) {
    if (n <= 0) return;
    auto batch = std::make_shared<Batch>();
    batch->n = n;
    batch->ended.assign(static_cast<std::size_t>(n), 0);
    batch->work = &work;

    Settle settle{*batch};
    if (threads.post) {
        const int helpers = std::min(static_cast<int>(threads.count) - 1, n - 1);
        for (int h = 0; h < helpers; ++h) threads.post([batch] { batch->help(); });
    }

    int delivered = 0;
    std::unique_lock lock(batch->m);
    while (delivered < n) {
        if (batch->failed == delivered) {
            batch->changed.wait(lock, [&] { return batch->running == 0; });
            std::rethrow_exception(batch->error);
        }
        if (batch->ended[static_cast<std::size_t>(delivered)]) {
            lock.unlock();
            if (done) done(delivered);
            lock.lock();
            ++delivered;
            continue;
        }
        if (!batch->run_one(lock)) batch->changed.wait(lock);
    }
}

}  // namespace kelvo::async
