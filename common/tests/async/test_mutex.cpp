#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/keyed_mutex.hpp"
#include "async/mutex.hpp"

namespace kelvo::async {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

// Yields to the loop a few times so that other coroutines get to run while a lock is held.
awaitable<void> yield(int times = 3) {
    for (int i = 0; i < times; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

bool is_aborted(const boost::system::system_error& e) { return e.code() == asio::error::operation_aborted; }

TEST(Mutex, WaitersGetTheLockOneAtATimeInArrivalOrder) {
    asio::io_context io;
    Mutex m;
    std::vector<int> order;
    int inside = 0, most_inside = 0;
    for (int id = 0; id < 6; ++id)
        asio::co_spawn(io, [&, id]() -> awaitable<void> {
            auto lock = co_await m.lock();
            order.push_back(id);
            most_inside = std::max(most_inside, ++inside);
            co_await yield();
            --inside;
        }, asio::detached);
    io.run();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(most_inside, 1);
    EXPECT_FALSE(m.is_locked());
}

TEST(Mutex, ReleaseHandsTheLockToTheWaiterBeforeAnyLaterArrival) {
    asio::io_context io;
    Mutex m;
    auto held = m.try_lock();
    ASSERT_TRUE(held);
    bool waiter_ran = false;
    asio::co_spawn(io, [&]() -> awaitable<void> {
        auto lock = co_await m.lock();
        waiter_ran = true;
    }, asio::detached);
    io.poll();
    held->unlock();
    EXPECT_FALSE(m.try_lock()) << "the queued waiter already owns the mutex";
    io.run();
    EXPECT_TRUE(waiter_ran);
    EXPECT_FALSE(m.is_locked());
}

TEST(Mutex, CancelledWaiterLeavesTheQueue) {
    asio::io_context io;
    Mutex m;
    auto held = m.try_lock();
    asio::cancellation_signal cancel;
    bool aborted = false, second_ran = false;
    asio::co_spawn(io, [&]() -> awaitable<void> {
        try {
            auto lock = co_await m.lock();
        } catch (const boost::system::system_error& e) {
            aborted = is_aborted(e);
        }
    }, asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    asio::co_spawn(io, [&]() -> awaitable<void> {
        auto lock = co_await m.lock();
        second_ran = true;
    }, asio::detached);
    io.poll();
    cancel.emit(asio::cancellation_type::terminal);
    io.poll();
    EXPECT_TRUE(aborted);
    EXPECT_FALSE(second_ran);
    held.reset();
    io.run();
    EXPECT_TRUE(second_ran);
    EXPECT_FALSE(m.is_locked());
}

TEST(Mutex, DestroyingTheMutexDestroysItsWaitersWithoutResumingThem) {
    asio::io_context io;
    auto m = std::make_unique<Mutex>();
    auto held = m->try_lock();
    auto alive = std::make_shared<int>();
    std::weak_ptr<int> frame = alive;
    bool resumed = false;
    asio::co_spawn(io, [&, token = alive]() -> awaitable<void> {
        auto lock = co_await m->lock();
        resumed = true;
    }, asio::detached);
    alive.reset();
    io.poll();
    EXPECT_FALSE(frame.expired());
    m.reset();
    held.reset();  // a lock may outlive its mutex
    io.run();      // Asio unwinds a dropped coroutine through its executor
    EXPECT_TRUE(frame.expired()) << "the waiting coroutine is gone";
    EXPECT_FALSE(resumed);
}

TEST(Mutex, HandOffDroppedWithTheLoopReleasesTheMutex) {
    Mutex m;
    {
        asio::io_context io;
        auto held = m.try_lock();
        asio::co_spawn(io, [&]() -> awaitable<void> { auto lock = co_await m.lock(); }, asio::detached);
        io.poll();
        held.reset();  // hands the mutex to the waiter, whose resumption never runs
        EXPECT_TRUE(m.is_locked());
    }
    EXPECT_FALSE(m.is_locked());
}

TEST(KeyedMutex, KeysAreIndependentAndEntriesGoAway) {
    asio::io_context io;
    KeyedMutex<std::string> locks;
    std::vector<std::string> events;
    auto held = locks.try_lock("a");
    ASSERT_TRUE(held);
    for (std::string key : {"a", "b", "a"})
        asio::co_spawn(io, [&, key]() -> awaitable<void> {
            auto lock = co_await locks.lock(key);
            events.push_back(key);
            co_await yield();
        }, asio::detached);
    io.poll();
    EXPECT_EQ(events, (std::vector<std::string>{"b"})) << "b must not wait behind a";
    EXPECT_FALSE(locks.try_lock("a"));
    held.reset();
    io.run();
    EXPECT_EQ(events, (std::vector<std::string>{"b", "a", "a"}));
    EXPECT_EQ(locks.size(), 0u);
    EXPECT_FALSE(locks.is_locked("a"));
}

TEST(KeyedMutex, CancelledWaitLeavesNoEntryBehind) {
    asio::io_context io;
    KeyedMutex<int> locks;
    auto held = locks.try_lock(7);
    asio::cancellation_signal cancel;
    bool aborted = false;
    asio::co_spawn(io, [&]() -> awaitable<void> {
        try {
            auto lock = co_await locks.lock(7);
        } catch (const boost::system::system_error& e) {
            aborted = is_aborted(e);
        }
    }, asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    io.poll();
    cancel.emit(asio::cancellation_type::terminal);
    io.run();
    EXPECT_TRUE(aborted);
    EXPECT_EQ(locks.size(), 1u);
    EXPECT_TRUE(locks.is_locked(7));
    held.reset();
    EXPECT_EQ(locks.size(), 0u);
}

}  // namespace
}  // namespace kelvo::async
