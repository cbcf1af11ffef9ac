#pragma once
// An assembled engine whose matching jobs run given matchers, with the server log captured.

#include <chrono>
#include <functional>
#include <future>

#include <boost/asio/post.hpp>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "api_fixture.hpp"
#include "async/pools.hpp"
#include "log/log.hpp"
#include "match_jobs/match_jobs.hpp"

namespace kelvo::testing {

/// Keeps every line logged to a logger while it is attached.
class LogLines : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool contains(const std::string& text) {
        for (const auto& line : lines()) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override { lines_.emplace_back(msg.payload.data(), msg.payload.size()); }
    void flush_() override {}

private:
    std::vector<std::string> lines_;
};

/// Makes the store's next save fail, once: `block()` puts a folder where the store writes its temporary file,
/// and it is removed as soon as the store logs that a save failed, so the save after that goes through.
class FailOneSave {
public:
    explicit FailOneSave(std::filesystem::path data_dir) : sink_(std::make_shared<Sink>()) {
        sink_->blocker = data_dir / "projects.json.tmp";
        log::get("store")->sinks().push_back(sink_);
    }
    ~FailOneSave() { std::erase(log::get("store")->sinks(), sink_); }
    FailOneSave(const FailOneSave&) = delete;
    FailOneSave& operator=(const FailOneSave&) = delete;

    /// Safe from any thread.
    void block() const { std::filesystem::create_directories(sink_->blocker / "x"); }

private:
    struct Sink : spdlog::sinks::base_sink<std::mutex> {
        std::filesystem::path blocker;
        void sink_it_(const spdlog::details::log_msg& msg) override {
            if (std::string_view(msg.payload.data(), msg.payload.size()).find("was not saved") != std::string_view::npos)
                std::filesystem::remove_all(blocker);
        }
        void flush_() override {}
    };
    std::shared_ptr<Sink> sink_;
};

class JobsFixture : public ApiFixture {
protected:
    void SetUp() override {
        ApiFixture::SetUp();
        config_.loop = io_.get_executor();
        config_.seams.match_workers = std::make_shared<match_jobs::Workers>();
        log_ = std::make_shared<LogLines>();
        log::get("server")->sinks().push_back(log_);
    }
    void TearDown() override {
        auto& sinks = log::get("server")->sinks();
        std::erase(sinks, log_);
        ApiFixture::TearDown();
    }

    match_jobs::Workers& workers() { return *config_.seams.match_workers; }

    /// Runs the loop until `done()` holds.
    void pump_until(const std::function<bool()>& done) {
        while (!done()) {
            if (io_.stopped()) io_.restart();
            io_.run_one_for(std::chrono::milliseconds(20));
        }
    }

    /// A stored project `pid` with chapters numbered as given, each with `panels` panels and `pages` raw pages.
    static Json project_doc(const std::string& pid, const std::vector<std::tuple<std::string, int, int, int>>& chapters) {
        Json doc{{"id", pid}, {"title", "Series"}, {"production_status", "idle"}, {"chapters", Json::array()}};
        for (const auto& [cid, number, panels, pages] : chapters) {
            Json c{{"id", cid}, {"number", number}, {"title", "Chapter"}, {"panels", Json::array()},
                   {"raw_pages", Json::array()}, {"match_state", "idle"}};
            for (int i = 1; i <= panels; ++i) {
                c["panels"].push_back({{"id", cid + "-p" + std::to_string(i)}, {"order", i},
                                       {"filename", "p.png"}, {"path", "/api/static/p.png"},
                                       {"file_path", "/missing/" + cid + "-p" + std::to_string(i) + ".png"}});
            }
            for (int i = 1; i <= pages; ++i) {
                c["raw_pages"].push_back({{"id", cid + "-g" + std::to_string(i)}, {"order", i}, {"filename", "g.png"},
                                          {"path", "/api/static/g.png"}, {"file_path", "/missing/g.png"},
                                          {"width", 800}, {"height", 1200}});
            }
            doc["chapters"].push_back(c);
        }
        return doc;
    }

    Json chapter(const std::string& pid, const std::string& cid) {
        const Json project = stored(pid);
        for (const auto& c : project["chapters"]) {
            if (c["id"] == cid) return c;
        }
        return Json();
    }

    std::shared_ptr<LogLines> log_;

private:
};

/// From a worker thread: runs `f` on the loop and waits for it. (A packaged task handed to post() would be
/// taken for a completion token in a file that sees Asio's future support, so the task is wrapped.)
template <class F>
auto on_loop(boost::asio::any_io_executor loop, F f) {
    std::packaged_task<std::invoke_result_t<F&>()> task(std::move(f));
    auto done = task.get_future();
    boost::asio::post(loop, [task = std::move(task)]() mutable { task(); });
    return done.get();
}

/// Reads one project field on the loop from a worker thread.
inline Json read_on_loop(boost::asio::any_io_executor loop, store::Store& store, const std::string& pid,
                         const std::string& key) {
    return on_loop(loop, [&] { return store.get_project(pid).value_or(Json())[key]; });
}

}  // namespace kelvo::testing
