// Changes made on the CPU pool: the work leaves the loop's thread, and the save never loses a change that was
// stored while the work ran.
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "api/project_access.hpp"
#include "async/pools.hpp"
#include "errors/errors.hpp"
#include "httpd/json.hpp"
#include "models/models.hpp"
#include "testing/temp_dir.hpp"
#include "testing/run_to_end.hpp"

namespace kelvo::api {
namespace {

class ChangeOnPool : public ::testing::Test {
protected:
    void SetUp() override {
        models::Project project;
        project.id = "p";
        project.title = "Before";
        run(store_.save_project(models::model_dump(project)).durable());
    }

    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return testing::run_to_end(io_, std::move(task));
    }

    // Changes the title to `title`; while it runs on the pool, `meanwhile` (if any) changes the stored project
    // through the loop, as a job's progress tick would.
    httpd::Response change_title(std::string title, const std::function<void()>& meanwhile = {}) {
        const std::function<void(models::Project&)> change = [&](models::Project& project) {
            threads_.push_back(std::this_thread::get_id());
            if (meanwhile && std::this_thread::get_id() != loop_thread_)
                async::call_on_loop(io_.get_executor(), meanwhile);
            project.title = title;
        };
        PooledChange changed = run(change_on_pool(store_, "p", change));
        run(changed.commit.durable());
        return httpd::Response::json_text(200, std::move(changed.answer));
    }

    testing::TempDir dir_;
    boost::asio::io_context io_{1};
    store::Store store_{dir_.path() / "data", io_.get_executor()};
    const std::thread::id loop_thread_ = std::this_thread::get_id();
    std::vector<std::thread::id> threads_;
};

TEST_F(ChangeOnPool, RunsOffTheLoopAndAnswersWhatItStored) {
    const auto answer = change_title("After");
    ASSERT_EQ(threads_.size(), 1u);
    EXPECT_NE(threads_[0], loop_thread_);
    const auto stored = store_.get_project("p").value();
    EXPECT_EQ(stored["title"], "After");
    EXPECT_EQ(answer.body_text(), httpd::json_text(stored));
}

TEST_F(ChangeOnPool, AChangeStoredMeanwhileIsKept) {
    int ticks = 0;
    const auto tick = [&] {
        ++ticks;
        store_.patch_project("p", store::Json{{"production_progress", ticks * 10}});
    };
    change_title("After", tick);
    // Each pooled attempt met a newer version and was made again; the last one ran on the loop.
    ASSERT_EQ(threads_.size(), 3u);
    EXPECT_EQ(threads_.back(), loop_thread_);
    const auto stored = store_.get_project("p").value();
    EXPECT_EQ(stored["title"], "After");
    EXPECT_EQ(stored["production_progress"], 20);

    threads_.clear();
    bool once = false;
    change_title("Again", [&] {
        if (!std::exchange(once, true)) tick();
    });
    ASSERT_EQ(threads_.size(), 2u);
    EXPECT_NE(threads_.back(), loop_thread_);
    EXPECT_EQ(store_.get_project("p").value()["production_progress"], 30);
    EXPECT_EQ(store_.get_project("p").value()["title"], "Again");
}

TEST_F(ChangeOnPool, ARefusalOrAMissingProjectStoresNothing) {
    const auto before = store_.project_version("p");
    const std::function<void(models::Project&)> refuse = [](models::Project&) { throw HttpError(400, "No."); };
    EXPECT_THROW(run(change_on_pool(store_, "p", refuse)), HttpError);
    EXPECT_EQ(store_.project_version("p"), before);
    try {
        run(change_on_pool(store_, "gone", refuse));
        FAIL() << "a missing project was changed";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.status(), 404);
    }
}

}  // namespace
}  // namespace kelvo::api
