#pragma once
// Locks that coroutines may hold across co_await. A std::mutex held across a suspension would block the
// whole event loop; these queue the waiting coroutines instead.

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace kelvo::async {

namespace detail {
struct MutexState;
}

/// A first-come, first-served mutex for coroutines on one event loop. Not thread-safe: lock, unlock and
/// destruction all happen on the loop's thread.
///
/// Releasing hands the mutex straight to the longest-waiting coroutine, so no later arrival can overtake it.
/// A waiter whose wait is cancelled (through its cancellation slot) leaves the queue and gets
/// boost::asio::error::operation_aborted. Destroying the mutex destroys the coroutines still waiting on it,
/// without resuming them; locks already handed out stay valid.
class Mutex {
public:
    /// Ownership of the mutex; releasing it (destruction, unlock(), or assigning over it) wakes the next
    /// waiter. Move-only.
    class Lock {
    public:
        Lock() noexcept = default;
        Lock(Lock&& other) noexcept = default;
        Lock& operator=(Lock&& other) noexcept;
        ~Lock() { unlock(); }

        /// Releases the mutex; does nothing when this lock holds nothing.
        void unlock() noexcept;
        bool owns_lock() const noexcept { return state_ != nullptr; }
        explicit operator bool() const noexcept { return owns_lock(); }

    private:
        friend class Mutex;
        explicit Lock(std::shared_ptr<detail::MutexState> state) noexcept : state_(std::move(state)) {}
        std::shared_ptr<detail::MutexState> state_;
    };

    Mutex();
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    /// Waits until every earlier waiter had its turn and the mutex is free, then holds it. Throws
    /// boost::system::system_error (operation_aborted) when the wait is cancelled.
    boost::asio::awaitable<Lock> lock();

    /// The mutex at once when it is free and nobody waits, else nothing.
    std::optional<Lock> try_lock();

    bool is_locked() const noexcept;

private:
    std::shared_ptr<detail::MutexState> state_;
};

}  // namespace kelvo::async
