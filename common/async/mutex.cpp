#include "async/mutex.hpp"

#include <algorithm>
#include <list>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kelvo::async {

using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, Mutex::Lock)>;

namespace detail {

struct Waiter {
    Handler handler;
    boost::asio::any_io_executor executor;  // where the waiting coroutine resumes
    boost::asio::cancellation_slot slot;
};

struct MutexState {
    bool locked = false;
    std::list<std::shared_ptr<Waiter>> waiters;
};

}  // namespace detail

namespace {

// Completions are posted, never run inline: a release deep inside one coroutine must not resume another
// inside it.
void complete(detail::Waiter& waiter, boost::system::error_code ec, Mutex::Lock lock) {
    boost::asio::post(waiter.executor, [h = std::move(waiter.handler), ec, l = std::move(lock)]() mutable {
        std::move(h)(ec, std::move(l));
    });
}

}  // namespace

Mutex::Lock& Mutex::Lock::operator=(Lock&& other) noexcept {
    if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
    }
    return *this;
}

void Mutex::Lock::unlock() noexcept {
    auto state = std::move(state_);
    if (!state) return;
    if (state->waiters.empty()) {
        state->locked = false;
        return;
    }
    // The mutex stays locked and passes to the first waiter. Should that completion be dropped unrun (the
    // loop torn down first), the lock travelling with it releases the mutex again.
    auto waiter = std::move(state->waiters.front());
    state->waiters.pop_front();
    if (waiter->slot.is_connected()) waiter->slot.clear();
    complete(*waiter, {}, Lock(std::move(state)));
}

Mutex::Mutex() : state_(std::make_shared<detail::MutexState>()) {}

Mutex::~Mutex() {
    auto waiters = std::move(state_->waiters);
    state_->waiters.clear();
    for (auto& w : waiters)
        if (w->slot.is_connected()) w->slot.clear();
    // Dropping the handlers destroys the waiting coroutines.
    waiters.clear();
}

bool Mutex::is_locked() const noexcept { return state_->locked; }

std::optional<Mutex::Lock> Mutex::try_lock() {
    if (state_->locked) return std::nullopt;
    state_->locked = true;
    return Lock(state_);
}

namespace {

// Queues the caller. Kept out of the coroutine below: GCC 12 mishandles the lifetime of a capturing lambda
// that is a temporary inside a co_await expression.
boost::asio::awaitable<Mutex::Lock> wait_turn(std::shared_ptr<detail::MutexState> state) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                       void(boost::system::error_code, Mutex::Lock)>(
        [](auto handler, std::shared_ptr<detail::MutexState> state) {
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            auto executor = boost::asio::get_associated_executor(handler);
            // Constructed in place: moving into an existing any_completion_handler recurses in this Boost.
            auto waiter = std::make_shared<detail::Waiter>(Handler(std::move(handler)), std::move(executor));
            state->waiters.push_back(waiter);
            if (!slot.is_connected()) return;
            waiter->slot = slot;
            slot.assign([weak_state = std::weak_ptr(state), weak_waiter = std::weak_ptr(waiter)](
                            boost::asio::cancellation_type) {
                auto s = weak_state.lock();
                auto w = weak_waiter.lock();
                if (!s || !w) return;
                auto it = std::find(s->waiters.begin(), s->waiters.end(), w);
                if (it == s->waiters.end()) return;  // already handed the mutex
                s->waiters.erase(it);
                complete(*w, boost::asio::error::operation_aborted, Mutex::Lock());
            });
        },
        boost::asio::use_awaitable, std::move(state));
}

}  // namespace

boost::asio::awaitable<Mutex::Lock> Mutex::lock() {
    if (auto held = try_lock()) co_return std::move(*held);
    co_return co_await wait_turn(state_);
}

}  // namespace kelvo::async
