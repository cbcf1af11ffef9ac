#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "match_jobs/progress.hpp"

namespace {

using kelvo::match_jobs::_progress_reporter;
using kelvo::match_jobs::progress_percent;

TEST(ProgressReporter, PercentOfFraction) {
    const std::pair<double, int> cases[] = {{0.0, 0},  {0.29, 28}, {0.151, 15}, {0.995, 99},
                                            {1.0, 99}, {1.2, 99},  {1e300, 99}, {-0.5, 0}};
    for (auto [fraction, percent] : cases) EXPECT_EQ(progress_percent(fraction), percent) << fraction;
}

TEST(ProgressReporter, StoresEachNewPercentOnTheLoopWhileTheWorkerWaits) {
    boost::asio::io_context loop;
    auto guard = boost::asio::make_work_guard(loop);
    std::thread runner([&] { loop.run(); });
    std::vector<int> stored;  // written on the loop only; read after the worker has waited for each write
    std::vector<bool> on_loop;
    auto report = _progress_reporter(loop.get_executor(), [&](int p) {
        stored.push_back(p);
        on_loop.push_back(runner.get_id() == std::this_thread::get_id());
    });
    for (double f : {0.0, 0.15, 0.151, 0.155, 0.29, 0.995, 1.0, 1.2}) report(f);
    EXPECT_EQ(stored, (std::vector<int>{0, 15, 28, 99}));
    EXPECT_EQ(on_loop, std::vector<bool>(4, true));
    guard.reset();
    runner.join();
}

TEST(ProgressReporter, ErrorsOfTheWriteReachTheWorkerAndTheLoopThreadIsRefused) {
    boost::asio::io_context loop;
    auto guard = boost::asio::make_work_guard(loop);
    std::thread runner([&] { loop.run(); });
    auto failing = _progress_reporter(loop.get_executor(), [](int) { throw std::runtime_error("disk full"); });
    EXPECT_THROW(failing(0.5), std::runtime_error);
    std::exception_ptr from_loop;
    auto report = _progress_reporter(loop.get_executor(), [](int) {});
    boost::asio::post(loop, [&] {
        try {
            report(0.5);
        } catch (...) {
            from_loop = std::current_exception();
        }
    });
    guard.reset();
    runner.join();
    EXPECT_THROW(std::rethrow_exception(from_loop), std::logic_error);
}

}  // namespace
