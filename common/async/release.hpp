#pragma once
// Freeing away from the event loop.

#include <memory>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace kelvo::async {

/// Drops `owned` on `pool`: freeing a large structure (a parsed document, a few hundred thousand strings)
/// takes a while that the loop should not spend.
template <class T>
void release_on(boost::asio::thread_pool& pool, std::shared_ptr<T> owned) {
    boost::asio::post(pool, [owned = std::move(owned)]() mutable { owned.reset(); });
}

}  // namespace kelvo::async
