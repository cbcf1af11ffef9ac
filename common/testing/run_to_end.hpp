#pragma once
// Drives a test's event loop until one task has ended, whatever else the loop holds.

#include <chrono>
#include <future>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace kelvo::testing {

/// Runs `task` on `io` to its end and returns its result (rethrowing its failure); the loop stays usable.
template <class T>
T run_to_end(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
    auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.restart();
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if (io.run_one() == 0) io.restart();
    }
    return future.get();
}

}  // namespace kelvo::testing
