#include "autopilot_routes/routes.hpp"

#include <memory>

#include "api/assembly.hpp"
#include "api/project_access.hpp"
#include "api/request_body.hpp"
#include "autopilot/checks.hpp"
#include "autopilot_routes/landed_services.hpp"
#include "errors/errors.hpp"
#include "match_jobs/match_jobs.hpp"
#include "models/ids.hpp"
#include "models/record.hpp"
#include "scripts/scripts.hpp"
#include "store/settings_access.hpp"
#include "story_jobs/story_jobs.hpp"
#include "text/text.hpp"
#include "timeline/timeline.hpp"
#include "voice_over/voice_over.hpp"

namespace kelvo::autopilot {

namespace asio = boost::asio;
using httpd::Request;
using httpd::Response;
using httpd::Task;

namespace {

// The jobs a run starts and the starter itself, as long as the application lives.
struct Engine {
    match_jobs::Context matching;
    story_jobs::Context stories;
    Starter starter;
};
using Shared = std::shared_ptr<Engine>;

httpd::Handler plan_route(Shared engine);
httpd::Handler start_route(Shared engine);
httpd::Handler run_route(Shared engine);
httpd::Handler stop_route(Shared engine);
httpd::Handler review_route(Shared engine);

}  // namespace

void register_routes(api::Assembly& a, Setup setup) {
    if (!a.config.store || !a.config.loop) return;
    store::Store& store = *a.config.store;
    auto engine = std::shared_ptr<Engine>(
        new Engine{match_jobs::Context{store, a.config.storage_dir, a.config.loop, std::move(setup.matching), {}, {}},
                   story_jobs::Context{store, a.config.loop},
                   Starter{store, setup.runs, a.config.loop, a.config.storage_dir, engine_checks(), {}, {}, {}}});
    engine->starter.services = landed_services(engine->matching, engine->stories);
    timeline::fill_run_services(engine->starter.services, timeline::make_context(a, std::move(setup.scenes)));
    auto voicing = std::make_shared<voice_over::Context>(
        voice_over::Context{store, a.config.storage_dir, std::move(setup.voicing)});
    engine->starter.services.run_voice = [voicing](std::string pid, std::string cid, bool only_missing,
                                                   models::Settings settings, OneShot& stop) {
        return voice_over::run_voice(*voicing, std::move(pid), std::move(cid), only_missing, std::move(settings),
                                     [&stop] { return stop.is_set(); });
    };
    engine->starter.apply_full_script = [](models::Project& project) {
        return scripts::apply_full_script(project, true).applied;
    };
    if (setup.adjust_starter) setup.adjust_starter(engine->starter);
    a.app.hold(engine);

    a.guards.run_sign_in = relay_sign_in(setup.runs);
    a.chain_autopilot = [engine](std::string pid, std::string authorization) {
        return chain_autopilot(engine->starter, std::move(pid), std::move(authorization));
    };
    a.routes.get(api::Row::autopilot_plan_route, "/api/projects/{pid}/autopilot/plan", plan_route(engine),
                 {.name = "autopilot_plan_route", .query_params = {"redo"}});
    a.routes.post(api::Row::autopilot_start_route, "/api/projects/{pid}/autopilot", start_route(engine),
                  {.name = "autopilot_start_route",
                   .body_schema = models::schema_name<models::AutopilotRequest>(),
                   .answer_schema = models::schema_name<models::Project>()});
    a.routes.post(api::Row::autopilot_stop_route, "/api/projects/{pid}/autopilot/stop", stop_route(engine),
                  {.name = "autopilot_stop_route", .answer_schema = models::schema_name<models::Project>()});
    a.routes.post(api::Row::autopilot_review_route, "/api/projects/{pid}/autopilot/review", review_route(engine),
                  {.name = "autopilot_review_route",
                   .body_schema = models::schema_name<models::ReviewRequest>(),
                   .answer_schema = models::schema_name<models::Project>()});
    a.routes.post(api::Row::run_project, "/api/projects/{pid}/run", run_route(engine),
                  {.name = "run_project",
                   .body_schema = models::schema_name<models::RunRequest>(),
                   .answer_schema = models::schema_name<models::Project>()});
}

namespace {

std::string authorization_of(const Request& request) {
    return std::string(request.headers.get("authorization").value_or(""));
}

// A body that may be left out: none (or only white space) is the record's defaults.
template <class R>
R optional_body(const Request& request) {
    if (text::is_blank(request.body)) return R{};
    return api::body_as<R>(request);
}

Response project_answer(store::Store& store, std::string_view pid) {
    return api::json_answer(models::model_dump(api::get_project(store, pid)));
}

std::shared_ptr<Run> running(Engine& engine, const std::string& pid) {
    auto it = engine.starter.runs.find(pid);
    return it == engine.starter.runs.end() ? nullptr : std::dynamic_pointer_cast<Run>(it->second);
}

// Writes `change` to the run record together with a run-wide log entry, in the same loop turn as the caller's
// look-up of the run, so a run that has ended meanwhile cannot have its final record overwritten.
store::Commit record_and_log(store::Store& store, const std::string& pid, const std::function<void(Json&)>& change,
                             std::string text, std::string level) {
    Json entry{{"at", models::_now()}, {"chapter", nullptr}, {"stage", "run"}, {"level", std::move(level)},
               {"text", std::move(text)}};
    return store
        .update_project(pid,
                        [&](Json& doc) {
                            Json& record = run_state(doc);
                            change(record);
                            append_log(record, std::move(entry));
                        })
        .commit;
}

httpd::Handler plan_route(Shared engine) {
    return [engine](Request& request) -> Task<Response> {
        std::vector<Problem> problems;
        const bool redo = api::query_flag(request, "redo", false, problems);
        if (!problems.empty()) throw ValidationError(std::move(problems));
        Starter& starter = engine->starter;
        models::Project project = api::get_project(starter.store, request.param("pid"));
        models::Settings settings = store::current_settings(starter.store);
        // The plan shows the chapters as a start would leave them, on this copy only.
        if (settings.narration_mode == "rewrite" && !project.full_script.empty() && starter.apply_full_script)
            starter.apply_full_script(project);
        CheckOptions options;
        options.redo = redo;
        const Json plan = co_await plan_of(starter, std::move(project), std::move(settings), std::move(options));
        co_return api::json_answer(plan);
    };
}

httpd::Handler start_route(Shared engine) {
    return [engine](Request& request) -> Task<Response> {
        auto body = optional_body<models::AutopilotRequest>(request);
        const std::vector<std::string> steps(ALL_STEPS.begin(), ALL_STEPS.end());
        std::string answer = co_await start_autopilot_text(engine->starter, std::string(request.param("pid")),
                                                           std::move(body), steps, authorization_of(request));
        co_return httpd::Response::json_text(200, std::move(answer));
    };
}

httpd::Handler run_route(Shared engine) {
    return [engine](Request& request) -> Task<Response> {
        const auto body = api::body_as<models::RunRequest>(request);
        std::vector<std::string> steps;
        if (body.analyze) steps.insert(steps.end(), {"match", "analyze"});
        if (body.script) steps.emplace_back("script");
        if (body.voice) steps.emplace_back("voice");
        if (steps.empty()) throw HttpError(400, "Pick at least one step to run.");
        models::AutopilotRequest start;
        start.chapter_ids = body.chapter_ids;
        start.redo = body.redo;
        start.build = false;
        std::string answer = co_await start_autopilot_text(engine->starter, std::string(request.param("pid")),
                                                           std::move(start), steps, authorization_of(request));
        co_return httpd::Response::json_text(200, std::move(answer));
    };
}

httpd::Handler stop_route(Shared engine) {
    return [engine](Request& request) -> Task<Response> {
        const std::string pid(request.param("pid"));
        auto run = running(*engine, pid);
        if (!run) throw HttpError(409, "The autopilot isn't running.");
        run->stop().set();
        store::Commit stopping = record_and_log(
            engine->starter.store, pid, [](Json& record) { record["state"] = "stopping"; },
            "Stopping after the current step\u2026", "warn");
        co_await stopping.durable();
        co_return project_answer(engine->starter.store, pid);
    };
}

httpd::Handler review_route(Shared engine) {
    return [engine](Request& request) -> Task<Response> {
        const auto body = optional_body<models::ReviewRequest>(request);
        const std::string pid(request.param("pid"));
        auto run = running(*engine, pid);
        if (!run) throw HttpError(409, "Nothing is waiting for a review.");
        const models::Project project = api::get_project(engine->starter.store, pid);
        if (!project.autopilot.waiting.is_object() || project.autopilot.waiting.empty())
            throw HttpError(409, "Nothing is waiting for a review.");
        run->answer_review(body.action);
        if (body.action == "continue_all") {
            store::Commit automated = record_and_log(
                engine->starter.store, pid, [](Json& record) { record["mode"] = "automated"; },
                "Carrying on without stopping for reviews.", "info");
            co_await automated.durable();
        }
        co_return project_answer(engine->starter.store, pid);
    };
}

}  // namespace

httpd::Middleware relay_sign_in(RunRegistry& runs) {
    return [&runs](Request& request, const httpd::Next& next) -> Task<Response> {
        const auto segments = request.segments();
        if (segments.size() >= 3 && segments[0] == "api" && segments[1] == "projects") {
            const std::string_view authorization = request.headers.get("authorization").value_or("");
            auto it = runs.find(std::string(segments[2]));
            if (it != runs.end() && authorization.starts_with("Bearer "))
                it->second->set_authorization(std::string(authorization));
        }
        co_return co_await next(request);
    };
}

}  // namespace kelvo::autopilot
