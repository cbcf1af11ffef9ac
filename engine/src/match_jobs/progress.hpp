#pragma once
// Progress from a matcher's worker thread to the project document: whole percents, each stored by the event
// loop while the worker waits.

#include <functional>

#include <boost/asio/any_io_executor.hpp>

namespace kelvo::match_jobs {

/// The percent a fraction of the work stands for: min(99, fraction × 100 cut toward zero), never below 0. 100 is kept for
/// the job's own success write.
int progress_percent(double fraction);

/// A progress callback for a worker thread. Each call computes `progress_percent(fraction)`; when it differs
/// from the last percent this reporter sent (none at first), `patch(percent)` runs on `loop` and the calling
/// thread waits for it; its exception is rethrown in the calling thread. Throws std::logic_error when called
/// on the loop's own thread. `patch` must be a synchronous store operation: the loop does not run other work
/// of the caller while the worker waits.
std::function<void(double)> _progress_reporter(boost::asio::any_io_executor loop, std::function<void(int)> patch);

}  // namespace kelvo::match_jobs
