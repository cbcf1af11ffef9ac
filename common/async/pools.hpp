#pragma once
// Worker pools for blocking work, and the two crossings between them and the event loop.
//
// The event loop owns all engine state; blocking work (decoding, matching, child processes, outgoing calls)
// runs on a pool and is awaited with run_on(). There are two pools so that long waits on the I/O pool never
// starve short CPU work. A worker that must wait until the loop has done something (stored a progress value,
// say) uses call_on_loop(), which blocks that worker. Rule: store writes never run on a pool whose workers
// such bridges block, or a full pool of blocked workers would wait for a write that cannot start.

#include <future>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kelvo::async {

/// The pool for CPU-bound work (images, matching): one thread per hardware thread, at least 2.
boost::asio::thread_pool& cpu_pool();

/// The pool for blocking waits (outgoing HTTP, child processes): a fixed 16 threads.
boost::asio::thread_pool& io_pool();

/// Threads in each pool.
unsigned cpu_pool_size();
unsigned io_pool_size();

/// Runs `f()` on `pool` and resumes the awaiting coroutine on its own executor with f's result (or nothing
/// for void); an exception thrown by f is rethrown in the coroutine. `f` must not touch loop-owned state.
///
/// GCC 12 destroys a lambda (or any aggregate) twice when it is created inside a co_await expression, so a
/// lambda that owns something (a shared_ptr, a string captured by value) is named first:
///     auto decode = [bytes = std::move(bytes)] { return decode_image(bytes); };
///     auto image = co_await run_on(cpu_pool(), std::move(decode));
/// Lambdas that capture only references are safe inline.
///
/// The wait cannot be cancelled: a cancelled caller (the losing half of `a || b`, a parallel group that gave
/// up) still waits until f has returned, and then goes on with its result. Work that must end early checks a
/// stop flag of its own. Nothing is connected to the caller's cancellation slot on purpose: Boost 1.81's
/// co_spawn hands a cancellation over to the pool's thread through a handler that the finished work may
/// already have freed, which ended the process when a wait was cancelled while its work ran.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_on(boost::asio::thread_pool& pool, F f) {
    using R = std::invoke_result_t<F&>;
    // Not a coroutine itself (see the GCC 12 note above). co_spawn completes on the awaiting coroutine's
    // executor, so the caller resumes on its own loop.
    return boost::asio::co_spawn(
        pool.get_executor(), [f = std::move(f)]() mutable -> boost::asio::awaitable<R> { co_return f(); },
        boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
}

namespace detail {

template <class Executor>
bool runs_in_this_thread(const Executor& ex) {
    if constexpr (requires { ex.running_in_this_thread(); }) {
        return ex.running_in_this_thread();
    } else {
        static_assert(std::is_same_v<Executor, boost::asio::any_io_executor>,
                      "call_on_loop takes an io_context executor or an any_io_executor wrapping one");
        if (auto* io = ex.template target<boost::asio::io_context::executor_type>())
            return io->running_in_this_thread();
        throw std::logic_error("call_on_loop needs the event loop's io_context executor.");
    }
}

}  // namespace detail

/// From a worker thread: runs `f()` on the event loop behind `loop`, waits until it has run, and returns its
/// result or rethrows its exception. Throws std::logic_error when called on the loop's own thread (it would
/// wait for itself forever), and std::future_error (broken promise) when the loop is torn down before f ran.
template <class Executor, class F>
std::invoke_result_t<F&> call_on_loop(const Executor& loop, F f) {
    using R = std::invoke_result_t<F&>;
    if (detail::runs_in_this_thread(loop))
        throw std::logic_error("call_on_loop was called on the event loop's own thread.");
    std::packaged_task<R()> task(std::move(f));
    auto done = task.get_future();
    // Wrapped in a lambda: where Asio's future support is included, a bare packaged_task would be taken for a
    // completion token, and the same call would compile differently in different files.
    boost::asio::post(loop, [task = std::move(task)]() mutable { task(); });
    return done.get();
}

}  // namespace kelvo::async
