#pragma once
// One autopilot run: three lanes (match, write, voice) on the event loop, coupled chapter by chapter by
// one-shot events, a stop, review points for supervised runs, and the timeline build at the end. Everything
// a client sees is written into the project document; the object itself lives in memory only.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "autopilot/plan.hpp"
#include "autopilot/record.hpp"
#include "autopilot/run_registry.hpp"

namespace kelvo::autopilot {

/// A flag on the event loop that tasks wait for. Loop thread only.
class OneShot {
public:
    explicit OneShot(const boost::asio::any_io_executor& loop);
    bool is_set() const { return set_; }
    void set();
    /// Only the review event is ever cleared, before a review point waits.
    void clear();
    /// Returns at once when set; a cancelled wait ends without an error.
    boost::asio::awaitable<void> wait();
    /// Setting this flag also wakes `other`'s waits on either of the two (`wait_or`).
    void wakes(OneShot& other) { woken_ = &other; }
    /// Returns when this flag or `other` is set; `other` must wake this one (see `wakes`). One timer is
    /// waited on, so nothing is cancelled when the other flag ends the wait.
    boost::asio::awaitable<void> wait_or(const OneShot& other);

private:
    bool set_ = false;
    boost::asio::steady_timer timer_;
    OneShot* woken_ = nullptr;
};

/// What a run asks of the other subsystems. Each job reports as its real counterpart does: the analysis
/// and script jobs through the chapter's stored status and error, matching and voicing by their result.
struct RunServices {
    std::function<boost::asio::awaitable<bool>(std::string pid, std::string cid)> run_match;
    /// `authorization` is the bearer value current when the job starts.
    std::function<boost::asio::awaitable<void>(std::string pid, std::string cid, std::string authorization)>
        run_analysis;
    std::function<boost::asio::awaitable<void>(std::string pid, std::string cid, std::string authorization)>
        run_script;
    /// True when voiced, false when failed (the chapter holds the error), none when stopped or nothing to voice.
    std::function<boost::asio::awaitable<std::optional<bool>>(std::string pid, std::string cid, bool only_missing,
                                                              models::Settings settings, OneShot& stop)>
        run_voice;

    // The project timeline build.
    /// Scene preview of the project: `scenes`, `issues`, `missingAudio`, `items`.
    std::function<Json(const models::Project& project)> scene_preview;
    /// The motion state of the scope; the build reads its `plan`.
    std::function<boost::asio::awaitable<Json>(std::string pid, std::string scope, models::Settings settings)>
        timeline_state;
    /// The scene export request: {"fields": the request, "given": the names of the fields that were given}.
    std::function<Json(const Json& export_defaults, const Json& plan, const Json& items)> export_request;
    /// Prepares the scenes; runs in a worker thread.
    std::function<Json(const Json& items, const Json& request)> prepare_scenes;
    std::function<boost::asio::awaitable<Json>(std::string pid, const Json& request, const Json& prepared,
                                               std::function<boost::asio::awaitable<void>(std::int64_t)> on_progress)>
        write_timeline;
    std::function<Json(const models::Project& project, const Json& request, const Json& result)> export_fields;
};

/// `check` on the CPU pool, with the audio looked for below `storage_dir` / the project's id.
boost::asio::awaitable<Json> autopilot_plan(models::Project project, models::Settings settings, CheckOptions options,
                                            PlanServices services, std::filesystem::path storage_dir);

/// The project timeline of the whole project. Throws std::runtime_error with a sentence for the user.
boost::asio::awaitable<Json> build_project_timeline(store::Store& store, const RunServices& services,
                                                    std::string pid, models::Settings settings,
                                                    std::function<boost::asio::awaitable<void>(std::int64_t)> on_progress);

class Run : public AutopilotRun, public std::enable_shared_from_this<Run> {
public:
    Run(store::Store& store, boost::asio::any_io_executor loop, RunServices services, RunRegistry& registry,
        std::string pid, const Json& plan, std::vector<std::string> steps, bool redo, models::Settings settings,
        std::string authorization);

    // AutopilotRun
    const std::string& mode() const override { return mode_; }
    void set_mode(std::string mode) override { mode_ = std::move(mode); }
    bool reviewed() const override { return reviewed_.is_set(); }
    bool answer_review(std::string_view action) override;

    void set_authorization(std::string authorization) override { authorization_ = std::move(authorization); }
    OneShot& stop() { return stop_; }
    RunRecord& record() { return record_; }
    std::int64_t total() const { return record_.total(); }

    /// The run's whole life after the start: lanes, build, unregister, finish. Rethrows what escaped the
    /// lanes and the build after the end has been written.
    boost::asio::awaitable<void> go();

    /// Called just before the end is stored (tests make that write fail here).
    std::function<void()> before_end_write;

    /// "continue", "redo" or "stop".
    boost::asio::awaitable<std::string> review(std::string cid, std::string stage);

private:
    using Job = std::function<boost::asio::awaitable<void>()>;

    boost::asio::awaitable<bool> chapter_step(std::string lane, std::string cid, std::string stage, Job job);
    boost::asio::awaitable<bool> write_step(std::string cid, std::string stage, Job job);
    boost::asio::awaitable<void> lane_match();
    boost::asio::awaitable<void> lane_write();
    boost::asio::awaitable<void> lane_voice();
    boost::asio::awaitable<void> build_timeline();
    boost::asio::awaitable<void> finish();
    /// Runs `lane`, then its clean-up, on every way out; the lane's own failure is recorded by `fail`.
    boost::asio::awaitable<void> lane(const char* name, const char* stage, const char* failed,
                                      boost::asio::awaitable<void> body, std::map<std::string, std::unique_ptr<OneShot>>& events);
    boost::asio::awaitable<void> set_chapter(const std::string& cid, Json fields);
    models::Chapter chapter(const std::string& cid);
    std::string state(const std::string& cid, std::string_view stage) const;

    store::Store& store_;
    boost::asio::any_io_executor loop_;
    RunServices services_;
    RunRegistry& registry_;
    std::string pid_;
    models::Settings settings_;
    std::vector<std::string> steps_;
    bool redo_;
    bool build_;
    bool whole_;
    bool overlap_;
    std::vector<std::string> ids_;
    Json stages_;  // chapter id -> stage -> plan state
    RunRecord record_;
    OneShot stop_;
    std::map<std::string, std::unique_ptr<OneShot>> matched_, written_, voiced_;
    std::set<std::string> written_ok_;
    bool built_ = false;
    std::string mode_;
    OneShot reviewed_;
    std::string answer_;
    std::string authorization_;
};

}  // namespace kelvo::autopilot
