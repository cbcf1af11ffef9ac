#include "autopilot/run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/jobs.hpp"
#include "async/pools.hpp"
#include "log/log.hpp"
#include "models/ids.hpp"
#include "models/record.hpp"

namespace kelvo::autopilot {

namespace asio = boost::asio;

namespace {

auto logger() { return log::get("autopilot"); }

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

const char* stage_status(std::string_view stage) {
    if (stage == "analyze") return "analyzing";
    if (stage == "script") return "scripting";
    return "voicing";
}

}  // namespace

OneShot::OneShot(const asio::any_io_executor& loop) : timer_(loop, asio::steady_timer::time_point::max()) {}

void OneShot::set() {
    set_ = true;
    timer_.cancel();
    if (woken_) woken_->timer_.cancel();
}

void OneShot::clear() {
    set_ = false;
    timer_.expires_at(asio::steady_timer::time_point::max());
}

asio::awaitable<void> OneShot::wait() { co_await wait_or(*this); }

asio::awaitable<void> OneShot::wait_or(const OneShot& other) {
    while (!set_ && !other.set_) {
        boost::system::error_code ec;
        co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // A wait cancelled from outside ends here without either flag.
        if (ec == asio::error::operation_aborted && !set_ && !other.set_) {
            auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none) co_return;
        }
    }
}

Run::Run(store::Store& store, asio::any_io_executor loop, RunServices services, RunRegistry& registry,
         std::string pid, const Json& plan, std::vector<std::string> steps, bool redo, models::Settings settings,
         std::string authorization)
    : store_(store),
      loop_(loop),
      services_(std::move(services)),
      registry_(registry),
      pid_(pid),
      settings_(std::move(settings)),
      steps_(std::move(steps)),
      redo_(redo),
      build_(plan.value("build", false)),
      whole_(plan.value("whole", false)),
      overlap_(settings_.automation.overlap_voice),
      stages_(Json::object()),
      record_(store, pid,
              [&] {
                  models::Dict<std::int64_t> numbers;
                  for (const auto& row : plan["chapters"]) numbers[row["id"].get<std::string>()] = row["number"].get<std::int64_t>();
                  return numbers;
              }(),
              std::max<std::int64_t>(1, plan.value("work", 0))),
      stop_(loop),
      mode_(settings_.automation.mode),
      reviewed_(loop),
      authorization_(std::move(authorization)) {
    stop_.wakes(reviewed_);
    for (const auto& row : plan["chapters"]) {
        const std::string cid = row["id"].get<std::string>();
        ids_.push_back(cid);
        stages_[cid] = row["stages"];
        matched_[cid] = std::make_unique<OneShot>(loop);
        written_[cid] = std::make_unique<OneShot>(loop);
        voiced_[cid] = std::make_unique<OneShot>(loop);
    }
}

bool Run::answer_review(std::string_view action) {
    if (action == "continue_all") {
        mode_ = "automated";
        action = "continue";
    }
    answer_ = std::string(action);
    reviewed_.set();
    return true;
}

std::string Run::state(const std::string& cid, std::string_view stage) const {
    const auto& plan = stages_.at(cid);
    auto it = plan.find(std::string(stage));
    return it == plan.end() ? std::string() : it->get<std::string>();
}

models::Chapter Run::chapter(const std::string& cid) {
    auto doc = store_.get_project(pid_);
    if (!doc) throw std::runtime_error("Project not found");
    auto project = models::model_validate<models::Project>(*doc);
    for (auto& c : project.chapters)
        if (c.id == cid) return std::move(c);
    throw std::runtime_error("Chapter not found");
}

asio::awaitable<void> Run::set_chapter(const std::string& cid, Json fields) {
    co_await record_.patch_chapter(cid, fields);
}

asio::awaitable<bool> Run::chapter_step(std::string lane, std::string cid, std::string stage, Job job) {
    co_await record_.enter(lane, cid, stage);
    // Named first: GCC 12 mishandles a braced JSON literal inside a co_await expression.
    Json started{{"status", stage_status(stage)}, {"error", nullptr}, {"progress", 0}};
    co_await set_chapter(cid, std::move(started));
    const auto start = std::chrono::steady_clock::now();
    co_await job();
    const auto c = chapter(cid);
    if (c.status == "error") {
        std::string message = c.error && !c.error->empty() ? *c.error : stage + " failed";
        co_await record_.fail(cid, stage, std::move(message));
        co_return false;
    }
    co_await record_.log(cid, stage, _step_summary(stage, c, settings_) + " in " + _took(seconds_since(start)));
    co_await record_.advance();
    co_return true;
}

asio::awaitable<std::string> Run::review(std::string cid, std::string stage) {
    if (mode_ != "supervised" || stop_.is_set()) co_return "continue";
    answer_.clear();
    reviewed_.clear();
    Json spot{{"chapter_id", cid}, {"number", record_.number(cid) ? Json(*record_.number(cid)) : Json(nullptr)},
              {"stage", stage}, {"since", models::_now()}};
    co_await record_.change([&](Json&, Json& record) { record["waiting"] = spot; });
    co_await record_.enter("write", cid, "review_" + stage);
    co_await record_.log(cid, stage,
                         std::string("Waiting for your review of the ") + (stage == "analyze" ? "story" : "script") + ".");
    if (!reviewed_.is_set() && !stop_.is_set()) co_await reviewed_.wait_or(stop_);
    co_await record_.change([](Json&, Json& record) { record["waiting"] = Json::object(); });
    if (stop_.is_set() && answer_.empty()) co_return "stop";
    co_return answer_.empty() ? "continue" : answer_;
}

asio::awaitable<bool> Run::write_step(std::string cid, std::string stage, Job job) {
    for (;;) {
        if (!co_await chapter_step("write", cid, stage, job)) co_return false;
        const std::string answer = co_await review(cid, stage);
        if (answer != "redo") co_return answer != "stop";
        record_.grow_total(1);
        const std::int64_t total = record_.total();
        co_await record_.change([&](Json&, Json& record) { record["total"] = total; });
        co_await record_.log(cid, stage, "Doing it again, as asked.");
    }
}

asio::awaitable<void> Run::lane(const char* name, const char* stage, const char* failed, asio::awaitable<void> body,
                                std::map<std::string, std::unique_ptr<OneShot>>& events) {
    std::exception_ptr error;
    try {
        co_await std::move(body);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        const std::string_view lane_name(name);
        const char* what = lane_name == "match" ? "matching" : lane_name == "write" ? "writing" : "voicing";
        logger()->error("Autopilot {} lane failed {}: {}", what, pid_, async::describe(error));
        try {
            std::string message = failed + async::describe(error);
            co_await record_.fail(std::nullopt, stage, std::move(message));
        } catch (...) {
            logger()->error("Autopilot {} lane could not record its failure {}", name, pid_);
        }
    }
    try {
        co_await record_.leave(name);
    } catch (...) {
        logger()->error("Autopilot {} lane could not clear its spot {}", name, pid_);
    }
    for (auto& [cid, event] : events) event->set();
}

asio::awaitable<void> Run::lane_match() {
    for (const auto& cid : ids_) {
        if (stop_.is_set()) break;
        if (state(cid, "match") == "run") {
            co_await record_.enter("match", cid, "match");
            Json matching{{"match_state", "matching"}, {"match_progress", 0}, {"match_error", ""}};
            co_await set_chapter(cid, std::move(matching));
            const auto start = std::chrono::steady_clock::now();
            if (co_await services_.run_match(pid_, cid)) {
                const auto c = chapter(cid);
                const auto found = std::count_if(c.panels.begin(), c.panels.end(),
                                                 [](const models::Panel& p) { return p.match.has_value(); });
                co_await record_.log(cid, "match",
                                     "Found " + std::to_string(found) + " of " + std::to_string(c.panels.size()) +
                                         " panels in the raw strip in " + _took(seconds_since(start)),
                                     std::string(static_cast<std::size_t>(found) == c.panels.size() ? "info" : "warn"));
            } else {
                co_await record_.log(cid, "match",
                                     "Matching failed; the analysis will try again, then read the panels alone.", "warn");
            }
            co_await record_.advance();
        }
        matched_[cid]->set();
    }
}

asio::awaitable<void> Run::lane_write() {
    const bool script_step = std::find(steps_.begin(), steps_.end(), "script") != steps_.end();
    for (const auto& cid : ids_) {
        co_await matched_[cid]->wait();
        if (stop_.is_set()) co_return;
        if (state(cid, "analyze") == "run") {
            Job job = [this, cid]() { return services_.run_analysis(pid_, cid, authorization_); };
            if (!co_await write_step(cid, "analyze", job)) co_return;
        }
        if (stop_.is_set()) co_return;
        const auto c = chapter(cid);
        if (c.script_mode == "editorial" && script_step && !models::has_script(c)) {
            int added = 0;
            for (const char* stage : {"script", "voice"}) {
                if (std::find(steps_.begin(), steps_.end(), stage) == steps_.end() || state(cid, stage) == "run") continue;
                stages_[cid][stage] = "run";
                ++added;
            }
            if (added > 0) {
                record_.grow_total(added);
                const std::int64_t total = record_.total();
                const Json plan = stages_[cid];
                co_await record_.change([&](Json&, Json& record) {
                    record["total"] = total;
                    if (!record["plan"].is_object()) record["plan"] = Json::object();
                    record["plan"][cid] = plan;
                });
            }
        }
        if (state(cid, "script") == "run") {
            Job job = [this, cid]() { return services_.run_script(pid_, cid, authorization_); };
            if (!co_await write_step(cid, "script", job)) co_return;
        }
        written_ok_.insert(cid);
        written_[cid]->set();
        co_await record_.leave("write");
        if (!overlap_) co_await voiced_[cid]->wait();
    }
}

asio::awaitable<void> Run::lane_voice() {
    for (const auto& cid : ids_) {
        co_await written_[cid]->wait();
        if (!written_ok_.contains(cid) || stop_.is_set()) co_return;
        if (state(cid, "voice") == "run") {
            co_await record_.enter("voice", cid, "voice");
            Json voicing{{"status", "voicing"}, {"error", nullptr}, {"progress", 0}};
            co_await set_chapter(cid, std::move(voicing));
            const auto start = std::chrono::steady_clock::now();
            const auto outcome = co_await services_.run_voice(pid_, cid, true, settings_, stop_);
            if (!outcome && stop_.is_set()) {
                co_await record_.log(cid, "voice", "Stopped; the lines recorded so far are kept.", "warn");
                co_return;
            }
            if (!outcome || !*outcome) {
                // No outcome without a stop means the chapter had no line to voice: a failed voicing, not a
                // finished run with the chapter unvoiced.
                const auto c = chapter(cid);
                std::string message = c.error && !c.error->empty() ? *c.error : "Voicing failed";
                co_await record_.fail(cid, "voice", std::move(message));
                co_return;
            }
            const auto c = chapter(cid);
            co_await record_.log(cid, "voice", _step_summary("voice", c, settings_) + " in " + _took(seconds_since(start)));
            co_await record_.advance();
            co_await record_.leave("voice");
        }
        voiced_[cid]->set();
    }
}

asio::awaitable<Json> autopilot_plan(models::Project project, models::Settings settings, CheckOptions options,
                                     PlanServices services, std::filesystem::path storage_dir) {
    options.audio_ok = audio_on_disk(storage_dir / project.id);
    // The checks look at the disk (audio files, the search path, the editor's folders): off the loop.
    auto plan = [&] { return check(project, settings, options, services); };
    co_return co_await async::run_on(async::cpu_pool(), plan);
}

asio::awaitable<Json> build_project_timeline(store::Store& store, const RunServices& services, std::string pid,
                                             models::Settings settings,
                                             std::function<asio::awaitable<void>(std::int64_t)> on_progress) {
    auto doc = store.get_project(pid);
    if (!doc) throw std::runtime_error("Project not found");
    const auto project = models::model_validate<models::Project>(*doc);
    const Json preview = services.scene_preview(project);
    std::string issues;
    for (const auto& issue : preview.value("issues", Json::array())) {
        if (!issues.empty()) issues += " ";
        issues += issue.get<std::string>();
    }
    if (preview.value("scenes", Json::array()).empty() || !issues.empty())
        throw std::runtime_error(issues.empty() ? "Nothing to build yet." : issues);
    if (const auto missing = preview.value("missingAudio", 0); missing != 0)
        throw std::runtime_error(std::to_string(missing) + " scenes have no narration.");
    const Json state = co_await services.timeline_state(pid, "project", settings);
    const Json made = services.export_request(models::model_dump(settings.export_defaults), state.value("plan", Json::object()),
                                              preview.value("items", Json::array()));
    const Json& request = made.at("fields");
    const std::string watermark = request.value("watermark", std::string());
    std::error_code ec;
    if (!watermark.empty() && !std::filesystem::exists(watermark, ec))
        throw std::runtime_error("The watermark image does not exist.");
    const Json items = preview.value("items", Json::array());
    auto prepare = [&services, &items, &request] { return services.prepare_scenes(items, request); };
    const Json prepared = co_await async::run_on(async::cpu_pool(), prepare);
    const Json result = co_await services.write_timeline(pid, request, prepared, std::move(on_progress));
    doc = store.get_project(pid);
    if (!doc) throw std::runtime_error("Project not found");
    Json fields = services.export_fields(models::model_validate<models::Project>(*doc), request, result);
    Json options = doc->value("export_options", Json::object());
    if (!options.is_object()) options = Json::object();
    Json given = Json::object();
    for (const auto& name : made.value("given", Json::array()))
        if (request.contains(name.get<std::string>())) given[name.get<std::string>()] = request[name.get<std::string>()];
    options["project"] = std::move(given);
    fields["export_options"] = std::move(options);
    co_await store.patch_project(pid, fields).durable();
    co_return result;
}

asio::awaitable<void> Run::build_timeline() {
    std::exception_ptr error;
    try {
        co_await record_.enter("build", std::nullopt, "build");
        const auto start = std::chrono::steady_clock::now();
        auto on_progress = [this](std::int64_t pct) { return record_.build_progress(pct); };
        const Json result = co_await build_project_timeline(store_, services_, pid_, settings_, on_progress);
        built_ = true;
        co_await record_.log(std::nullopt, "build",
                             "Timeline saved to " + result.value("path", std::string()) + " in " + _took(seconds_since(start)));
        for (const auto& warning : result.value("warnings", Json::array()))
            co_await record_.log(std::nullopt, "build", warning.get<std::string>(), "warn");
        co_await record_.advance();
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        logger()->error("Autopilot build failed {}: {}", pid_, async::describe(error));
        try {
            co_await record_.fail(std::nullopt, "build", "Timeline: " + async::describe(error));
        } catch (...) {
            logger()->error("Autopilot build could not record its failure {}", pid_);
        }
    }
    try {
        co_await record_.leave("build");
    } catch (...) {
        logger()->error("Autopilot build could not clear its spot {}", pid_);
    }
}

asio::awaitable<void> Run::go() {
    auto self = shared_from_this();
    std::exception_ptr escaped;
    try {
        // All three lanes run to their own end: none is cancelled when another fails.
        OneShot lanes_over(loop_);
        int running = 3;
        auto ended = [&](std::exception_ptr e) {
            if (e && !escaped) escaped = e;
            if (--running == 0) lanes_over.set();
        };
        asio::co_spawn(loop_, lane("match", "match", "Matching stopped: ", lane_match(), matched_), ended);
        asio::co_spawn(loop_, lane("write", "write", "Writing stopped: ", lane_write(), written_), ended);
        asio::co_spawn(loop_, lane("voice", "voice", "Voicing stopped: ", lane_voice(), voiced_), ended);
        co_await lanes_over.wait();
        if (build_ && record_.failures().empty() && !stop_.is_set()) co_await build_timeline();
    } catch (...) {
        if (!escaped) escaped = std::current_exception();
    }
    if (auto it = registry_.find(pid_); it != registry_.end() && it->second.get() == this) registry_.erase(pid_);
    co_await finish();
    if (escaped) std::rethrow_exception(escaped);
}

asio::awaitable<void> Run::finish() {
    std::string state, status, error;
    if (!record_.failures().empty()) {
        state = status = "error";
        for (const auto& f : record_.failures()) error += (error.empty() ? "" : " ") + f;
    } else if (stop_.is_set()) {
        state = "stopped";
        status = "idle";
    } else {
        state = "done";
        status = built_ ? "complete" : "idle";
    }
    const bool pending = std::find(steps_.begin(), steps_.end(), "build") != steps_.end() && whole_ && !build_;
    std::string closing = state == "error"     ? "Stopped by a problem. Fix it, then run again to carry on."
                          : state == "stopped" ? "Stopped. Run again to carry on from here."
                          : built_             ? "Finished. The timeline is ready."
                          : pending            ? "Finished. Review the motion and build the timeline on the Timeline page."
                                               : "Finished.";
    try {
        std::string level = state == "error" ? "error" : "info";
        co_await record_.log(std::nullopt, "run", closing, std::move(level));
    } catch (...) {
        logger()->error("Autopilot could not log its end {}", pid_);
    }
    const std::string finished_at = models::_now();
    const std::int64_t done = record_.done();
    if (before_end_write) before_end_write();
    // Until this is on disk the project counts as busy, so a passing write error must not leave it so.
    // Named first: GCC 12 destroys a lambda made inside a co_await expression twice.
    std::function<store::Commit()> end =
        [&store = store_, pid = pid_, state, status, error, finished_at, done] {
            return store.update_project(pid, [&](Json& doc) {
                       auto& record = run_state(doc);
                       record["state"] = state;
                       record["finished_at"] = finished_at;
                       record["lanes"] = Json::object();
                       record["waiting"] = Json::object();
                       record["error"] = error;
                       record["done"] = done;
                       doc["production_status"] = status;
                       doc["production_error"] = error;
                       if (state == "done") doc["production_progress"] = 100;
                   }).commit;
        };
    co_await store::store_final_state(store_, std::move(end), "autopilot's end");
    logger()->info("Autopilot {} for {}", state, pid_);
}

}  // namespace kelvo::autopilot
