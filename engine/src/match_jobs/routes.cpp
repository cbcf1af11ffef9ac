#include "match_jobs/routes.hpp"

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/project_access.hpp"
#include "api/request_body.hpp"
#include "async/jobs.hpp"
#include "async/pools.hpp"
#include "errors/errors.hpp"
#include "match_jobs/match_jobs.hpp"
#include "models/request_records.hpp"
#include "scripts/scripts.hpp"
#include "store/store.hpp"
#include "text/text.hpp"

namespace kelvo::match_jobs {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using httpd::Request;
using httpd::Response;
using httpd::Task;
using Json = nlohmann::ordered_json;

namespace {

// The jobs hold the context themselves, so it lives as long as the last of them.
using Shared = std::shared_ptr<Context>;

httpd::Handler match_panels(Shared ctx);
httpd::Handler match_project(Shared ctx);
httpd::Handler distribute_panels(Shared ctx);

}  // namespace

void register_routes(api::Assembly& a, Workers workers) {
    // Jobs post their progress to the store's loop; an assembly without either has no jobs to run.
    if (!a.config.store || !a.config.loop) return;
    auto ctx = std::shared_ptr<Context>(new Context{*a.config.store, a.config.storage_dir, a.config.loop,
                                                    std::move(workers), a.chain_autopilot, a.project_locks});
    a.app.hold(ctx);
    a.routes.post(api::Row::match_panels, "/api/projects/{pid}/chapters/{cid}/match", match_panels(ctx),
                  {.name = "match_panels", .answer_schema = models::schema_name<models::Project>()});
    a.routes.post(api::Row::match_project, "/api/projects/{pid}/match", match_project(ctx),
                  {.name = "match_project",
                   .body_schema = models::schema_name<models::MatchRequest>(),
                   .answer_schema = models::schema_name<models::Project>()});
    a.routes.post(api::Row::distribute_panels, "/api/projects/{pid}/panels/distribute", distribute_panels(ctx),
                  {.name = "distribute_panels",
                   .body_schema = models::schema_name<models::DistributeRequest>(),
                   .answer_schema = models::schema_name<models::Project>()});
}

namespace {

asio::awaitable<void> match_task(Shared ctx, std::string pid, std::string cid) {
    co_await run_match(*ctx, std::move(pid), std::move(cid));
}

asio::awaitable<void> match_all_task(Shared ctx, std::string pid, std::vector<std::string> ids) {
    co_await run_match_all(*ctx, std::move(pid), std::move(ids));
}

asio::awaitable<void> distribute_task(Shared ctx, std::string pid, std::vector<std::string> ids,
                                      std::vector<std::string> paths, std::optional<std::vector<std::string>> script,
                                      bool then_run, std::string authorization) {
    co_await run_distribute(*ctx, std::move(pid), std::move(ids), std::move(paths), std::move(script), then_run,
                            std::move(authorization));
}

// Last resort when a job escaped its own failure handling: the state is written at once, without waiting for
// the disk, so the project is not left busy.
std::function<void(std::exception_ptr)> chapter_guard(Shared ctx, std::string pid, std::string cid) {
    return [ctx, pid = std::move(pid), cid = std::move(cid)](std::exception_ptr error) {
        if (!error) return;
        ctx->store.write_final(store::chapter_fields_write(ctx->store, pid, cid,
                                                           Json{{"match_state", "error"},
                                                                {"match_progress", 0},
                                                                {"match_error", "Matching failed: " + async::error_text(error)}}));
    };
}

std::function<void(std::exception_ptr)> project_guard(Shared ctx, std::string pid, std::string prefix) {
    return [ctx, pid = std::move(pid), prefix = std::move(prefix)](std::exception_ptr error) {
        if (!error) return;
        ctx->store.write_final(store::project_fields_write(
            ctx->store, pid, Json{{"production_status", "error"}, {"production_error", prefix + async::error_text(error)}}));
    };
}

Response project_answer(store::Store& store, std::string_view pid) {
    return api::json_answer(models::model_dump(api::get_project(store, pid)));
}

// The project's chapters by number (stable), narrowed to `ids` when it names any.
std::vector<const models::Chapter*> chosen_chapters(const models::Project& project, const std::vector<std::string>& ids) {
    std::vector<const models::Chapter*> chapters;
    for (const auto& chapter : project.chapters) chapters.push_back(&chapter);
    std::stable_sort(chapters.begin(), chapters.end(), [](auto* a, auto* b) { return a->number < b->number; });
    if (ids.empty()) return chapters;
    const std::set<std::string> wanted(ids.begin(), ids.end());
    std::erase_if(chapters, [&](auto* c) { return !wanted.contains(c->id); });
    return chapters;
}

httpd::Handler match_panels(Shared ctx) {
    return [ctx](Request& request) -> Task<Response> {
        const std::string pid(request.param("pid"));
        const std::string cid(request.param("cid"));
        models::Project project = api::get_project(ctx->store, pid);
        const models::Chapter& chapter = api::get_chapter(project, cid);
        if (chapter.raw_pages.empty()) throw HttpError(400, "Add the raw chapter first.");
        if (chapter.panels.empty()) throw HttpError(400, "Add the cut panels first.");
        const store::Commit started = ctx->store.write_chapter(
            pid, cid, Json{{"match_state", "matching"}, {"match_progress", 0}, {"match_error", ""}},
            store::Stamp::keep);
        co_await started.durable();
        async::spawn_job(ctx->loop, "server", match_task(ctx, pid, cid), chapter_guard(ctx, pid, cid));
        co_return project_answer(ctx->store, pid);
    };
}

httpd::Handler match_project(Shared ctx) {
    return [ctx](Request& request) -> Task<Response> {
        const std::string pid(request.param("pid"));
        // No body, or an empty one, chooses every chapter.
        models::MatchRequest body;
        if (!text::is_blank(request.body)) body = api::body_as<models::MatchRequest>(request);
        models::Project project = api::get_project(ctx->store, pid);
        std::vector<std::string> ids;
        for (const auto* chapter : chosen_chapters(project, body.chapter_ids)) {
            if (!chapter->raw_pages.empty() && !chapter->panels.empty()) ids.push_back(chapter->id);
        }
        if (ids.empty()) throw HttpError(400, "No chapter has both its raw chapter and cut panels yet.");
        const store::Commit started = ctx->store.patch_project(
            pid, Json{{"production_status", "matching"}, {"production_progress", 0}, {"production_error", ""}});
        co_await started.durable();
        async::spawn_job(ctx->loop, "server", match_all_task(ctx, pid, std::move(ids)),
                         project_guard(ctx, pid, "Matching failed: "));
        co_return project_answer(ctx->store, pid);
    };
}

httpd::Handler distribute_panels(Shared ctx) {
    return [ctx](Request& request) -> Task<Response> {
        const std::string pid(request.param("pid"));
        auto body = api::body_as<models::DistributeRequest>(request);
        models::Project project = api::get_project(ctx->store, pid);
        const auto chapters = chosen_chapters(project, body.chapter_ids);
        if (chapters.empty()) throw HttpError(400, "No chapters selected.");
        std::string without_pages;
        for (const auto* chapter : chapters) {
            if (!chapter->raw_pages.empty()) continue;
            without_pages += (without_pages.empty() ? "" : ", ") + std::to_string(chapter->number);
        }
        if (!without_pages.empty()) throw HttpError(400, "Add the raw chapter to chapter(s) " + without_pages + " first.");
        if (body.paths.empty()) throw HttpError(400, "No panels to add.");
        std::vector<std::string> missing;
        for (const auto& path : body.paths) {
            std::error_code ec;
            if (!fs::is_regular_file(fs::path(path), ec)) missing.push_back(path);
        }
        if (!missing.empty())
            throw HttpError(400, std::to_string(missing.size()) + " file(s) not found, e.g. " + missing.front());
        std::optional<std::vector<std::string>> script;
        if (!body.script_path.empty()) {
            // A script file may be large: read it off the loop. The lambda is named, not built inside the
            // co_await (GCC 12 would destroy its captures twice there).
            auto read = [&path = body.script_path] { return scripts::read_script_file(path); };
            script = co_await async::run_on(async::io_pool(), read);
        }
        if (script && script->size() != body.paths.size()) {
            throw HttpError(400, "The script has " + text::plural(static_cast<std::int64_t>(script->size()), "line") +
                                     " but the folder has " +
                                     text::plural(static_cast<std::int64_t>(body.paths.size()), "panel") +
                                     ". It needs exactly one line per panel, in reading order.");
        }
        std::vector<std::string> ids;
        for (const auto* chapter : chapters) ids.push_back(chapter->id);
        // The run that may follow writes with the sign-in of this request; it stays in the job's memory.
        std::string authorization;
        if (body.then_run) authorization = request.headers.get("authorization").value_or("");
        const store::Commit started = ctx->store.patch_project(
            pid, Json{{"production_status", "matching"}, {"production_progress", 0}, {"production_error", ""}});
        co_await started.durable();
        async::spawn_job(ctx->loop, "server",
                         distribute_task(ctx, pid, std::move(ids), std::move(body.paths), std::move(script), body.then_run,
                                         std::move(authorization)),
                         project_guard(ctx, pid, "Splitting the panels failed: "));
        co_return project_answer(ctx->store, pid);
    };
}

}  // namespace

}  // namespace kelvo::match_jobs
