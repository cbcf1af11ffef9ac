#include "match_jobs/progress.hpp"

#include <algorithm>
#include <cmath>
#include <future>
#include <memory>
#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace kelvo::match_jobs {

int progress_percent(double fraction) {
    if (std::isnan(fraction)) return 0;
    // Bounded before the conversion, so that a huge fraction cannot overflow the integer; a fraction below
    // zero means nothing done yet.
    return static_cast<int>(std::clamp(std::trunc(fraction * 100.0), 0.0, 99.0));
}

namespace {

// The hop to the loop, as async::call_on_loop makes it, except that the task is posted inside a lambda: a
// bare std::packaged_task handed to post() counts as a completion token wherever Asio's future support is
// included, and post's instantiation for it may then be the one that asks the task for its future a second
// time.
void wait_on_loop(const boost::asio::any_io_executor& loop, const std::function<void()>& f) {
    auto* io = loop.target<boost::asio::io_context::executor_type>();
    if (!io) throw std::logic_error("The progress reporter needs the event loop's io_context executor.");
    if (io->running_in_this_thread()) throw std::logic_error("The progress reporter was called on the event loop.");
    std::promise<void> done;
    auto result = done.get_future();
    // The promise travels with the handler: a loop torn down before running it breaks the promise instead of
    // leaving the worker waiting.
    boost::asio::post(loop, [&f, done = std::move(done)]() mutable {
        try {
            f();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    result.get();
}

}  // namespace

std::function<void(double)> _progress_reporter(boost::asio::any_io_executor loop, std::function<void(int)> patch) {
    auto last = std::make_shared<int>(-1);
    return [loop = std::move(loop), patch = std::move(patch), last](double fraction) {
        const int value = progress_percent(fraction);
        if (value == *last) return;
        *last = value;
        wait_on_loop(loop, [&] { patch(value); });
    };
}

}  // namespace kelvo::match_jobs
