#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "async/jobs.hpp"
#include "async/pools.hpp"

namespace kelvo::async {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

// Runs `body` as a coroutine on a fresh loop in this thread and rethrows what it threw.
template <class Body>
void run_loop(Body body) {
    asio::io_context io;
    std::exception_ptr failure;
    asio::co_spawn(io, body(io), [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
}

TEST(Pools, Sizes) {
    EXPECT_GE(cpu_pool_size(), 2u);
    EXPECT_EQ(io_pool_size(), 16u);
}

TEST(Pools, RunOnWorksOnThePoolAndResumesOnTheLoop) {
    for (auto* pool : {&cpu_pool(), &io_pool()}) {
        run_loop([pool](asio::io_context&) -> awaitable<void> {
            const auto loop_thread = std::this_thread::get_id();
            const auto worker = co_await run_on(*pool, [] { return std::this_thread::get_id(); });
            EXPECT_NE(worker, loop_thread);
            EXPECT_EQ(std::this_thread::get_id(), loop_thread);

            bool ran = false;
            co_await run_on(*pool, [&ran] { ran = true; });
            EXPECT_TRUE(ran);

            std::optional<std::string> caught;
            try {
                co_await run_on(*pool, []() -> int { throw std::runtime_error("decode failed"); });
            } catch (const std::runtime_error& e) {
                caught = e.what();
            }
            EXPECT_EQ(caught, "decode failed");
            EXPECT_EQ(std::this_thread::get_id(), loop_thread);
        });
    }
}

// Every CPU worker runs below the priority of the thread that serves requests; the I/O pool, which mostly
// waits, does not.
TEST(Pools, CpuWorkersGiveWayToTheLoop) {
    const int loop_nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    // Shared with the workers, which may still be leaving their wait after this test has returned.
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        unsigned left = cpu_pool_size(), lower = 0;
    };
    auto gate = std::make_shared<Gate>();
    for (unsigned i = 0; i < cpu_pool_size(); ++i) {
        asio::post(cpu_pool(), [gate, loop_nice] {
            std::unique_lock lock(gate->m);
            if (::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())) > loop_nice) ++gate->lower;
            // Keeps this thread until every thread has taken one.
            if (--gate->left == 0) gate->cv.notify_all();
            gate->cv.wait(lock, [&] { return gate->left == 0; });
        });
    }
    {
        std::unique_lock lock(gate->m);
        gate->cv.wait(lock, [&] { return gate->left == 0; });
        EXPECT_EQ(gate->lower, cpu_pool_size());
    }
    run_loop([loop_nice](asio::io_context&) -> awaitable<void> {
        const int io_nice =
            co_await run_on(io_pool(), [] { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); });
        EXPECT_EQ(io_nice, loop_nice);
    });
}

TEST(Pools, CallOnLoopRunsOnTheLoopAndWaits) {
    run_loop([](asio::io_context& io) -> awaitable<void> {
        const auto loop_thread = std::this_thread::get_id();
        int stored = 0;
        // The worker sees the value the loop stored before it continues.
        const int seen = co_await run_on(cpu_pool(), [&] {
            call_on_loop(io.get_executor(), [&] { stored = 42; });
            const auto ran_on = call_on_loop(asio::any_io_executor(io.get_executor()),
                                             [] { return std::this_thread::get_id(); });
            EXPECT_EQ(ran_on, loop_thread);
            return stored;
        });
        EXPECT_EQ(seen, 42);

        const std::string message = co_await run_on(io_pool(), [&] {
            try {
                call_on_loop(io.get_executor(), []() -> int { throw std::invalid_argument("bad value"); });
            } catch (const std::invalid_argument& e) {
                return std::string(e.what());
            }
            return std::string("nothing thrown");
        });
        EXPECT_EQ(message, "bad value");

        EXPECT_THROW(call_on_loop(io.get_executor(), [] {}), std::logic_error);
        EXPECT_THROW(call_on_loop(asio::any_io_executor(io.get_executor()), [] {}), std::logic_error);
    });
}

// Waits for work on `pool` that holds until `released`, then answers `value`.
awaitable<void> wait_for_work(asio::thread_pool& pool, std::atomic<bool>& released, int& result, int value) {
    auto work = [&released, value] {
        released.wait(false);
        return value;
    };
    result = co_await run_on(pool, std::move(work));
}

// Thousands of waits are cancelled while their work runs, and the work is let go only once every
// cancellation has been sent, so each one reaches a wait whose work is about to finish. Each wait still ends
// with its work's result; nothing is touched after it is freed (a crash or an AddressSanitizer report
// otherwise).
TEST(Pools, CancelledWaitsEndWithTheirWorkDone) {
    constexpr int waits = 3000;
    asio::io_context io;
    asio::thread_pool pool(4);
    std::atomic<bool> released{false};
    std::vector<asio::cancellation_signal> signals(waits);
    std::vector<int> results(waits, -1);
    int ended = 0;
    for (int i = 0; i < waits; ++i) {
        asio::co_spawn(io, wait_for_work(pool, released, results[i], i),
                       asio::bind_cancellation_slot(signals[i].slot(), [&ended](std::exception_ptr e) {
                           EXPECT_FALSE(e);
                           ++ended;
                       }));
    }
    io.poll();  // every wait has handed its work to the pool
    for (auto& signal : signals) signal.emit(asio::cancellation_type::terminal);
    io.poll();
    released = true;
    released.notify_all();
    // A guard against a hang, not a measure: the waits end as soon as their work has.
    io.run_for(std::chrono::seconds(60));
    pool.join();
    EXPECT_EQ(ended, waits);
    for (int i = 0; i < waits; ++i) ASSERT_EQ(results[i], i);
}

TEST(Jobs, FinalStateCallbackSeesEveryEnding) {
    struct Case {
        const char* name;
        bool fail;
        bool callback_throws;
        std::string expected;  // what the callback recorded
    };
    const Case cases[] = {
        {"success", false, false, "ok"},
        {"failure", true, false, "job broke"},
        {"callback throws", true, true, "job broke"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        std::string recorded;
        auto job = [](bool fail) -> awaitable<void> {
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            if (fail) throw std::runtime_error("job broke");
        };
        spawn_job(io.get_executor(), "jobs-test", job(c.fail), [&](std::exception_ptr e) {
            recorded = e ? describe(e) : "ok";
            if (c.callback_throws) throw std::runtime_error("callback broke");
        });
        EXPECT_NO_THROW(io.run());
        EXPECT_EQ(recorded, c.expected);
    }
}

}  // namespace
}  // namespace kelvo::async
