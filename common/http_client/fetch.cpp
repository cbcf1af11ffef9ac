#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/pools.hpp"
#include "http_client/http_client.hpp"

namespace kelvo::http_client {

namespace asio = boost::asio;

// Not a coroutine itself: the awaitable comes straight from the initiation, which keeps GCC 12 away from
// temporaries inside a co_await expression (it has destroyed such temporaries twice).
boost::asio::awaitable<Response> fetch(Request request, asio::thread_pool& pool) {
    if (!request.cancel) request.cancel = std::make_shared<std::atomic<bool>>(false);
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Response)>(
        [&pool](auto handler, Request req) {
            // The slot fires on the awaiting side; the transfer sees the flag at its next progress check.
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) {
                slot.assign([cancel = req.cancel](asio::cancellation_type) { cancel->store(true); });
            }
            auto home = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
            asio::post(pool, [handler = std::move(handler), req = std::move(req), home = std::move(home)]() mutable {
                std::exception_ptr error;
                Response response;
                try {
                    response = perform(req);
                } catch (...) {
                    error = std::current_exception();
                }
                // The completion carries the work count back to the loop and drops it there: released on this
                // thread, the loop could run out of work and be destroyed while the release still touches it.
                auto untracked = asio::prefer(home, asio::execution::outstanding_work.untracked);
                asio::post(untracked, [handler = std::move(handler), error, response = std::move(response),
                                       home = std::move(home)]() mutable {
                    asio::get_associated_cancellation_slot(handler).clear();
                    std::move(handler)(error, std::move(response));
                });
            });
        },
        asio::use_awaitable, std::move(request));
}

boost::asio::awaitable<Response> fetch(Request request) { return fetch(std::move(request), async::io_pool()); }

}  // namespace kelvo::http_client
