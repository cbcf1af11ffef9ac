#pragma once
// Background jobs: coroutines started and left running, whose failures must never vanish.

#include <exception>
#include <functional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace kelvo::async {

/// Starts `job` on `ex` without waiting for it. When it ends, `on_finish` runs on `ex` with null on success or
/// the exception that ended it; a failure (cancellation included) is also logged to the logger named
/// `module`. Anything thrown by `on_finish` is logged and swallowed, so nothing escapes into the event loop.
/// Use `on_finish` to write the job's final state (clear a busy flag, record the error).
void spawn_job(const boost::asio::any_io_executor& ex, std::string module, boost::asio::awaitable<void> job,
               std::function<void(std::exception_ptr)> on_finish = {});

/// The message of the exception in `error` ("unknown error" for a non-standard one).
std::string describe(std::exception_ptr error);

/// The text form of a job's error as jobs store it: "<status>: <detail>" for a kelvo::HttpError, else as
/// `describe` gives it.
std::string error_text(std::exception_ptr error);

}  // namespace kelvo::async
