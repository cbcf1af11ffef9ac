#include "voice_over/routes.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "api/project_access.hpp"
#include "api/request_body.hpp"
#include "async/jobs.hpp"
#include "errors/errors.hpp"
#include "models/models.hpp"
#include "store/settings_access.hpp"
#include "store/store.hpp"
#include "text/text.hpp"
#include "voice_over/leftovers.hpp"
#include "voice_over/voice_over.hpp"

namespace kelvo::voice_over {

namespace asio = boost::asio;
using httpd::Request;
using httpd::Response;
using httpd::Task;

namespace {

using Shared = std::shared_ptr<Context>;

httpd::Handler voice_chapter(Shared ctx, asio::any_io_executor loop);
httpd::Handler voice_project(Shared ctx, asio::any_io_executor loop);

httpd::Task<void> settle_at_start(Shared ctx) {
    settle_all_voicing(ctx->store, ctx->storage_dir);
    co_return;
}

}  // namespace

void register_routes(api::Assembly& a, Workers workers) {
    register_speech_routes(a);
    if (!a.config.store || !a.config.loop) return;
    auto ctx = std::make_shared<Context>(Context{*a.config.store, a.config.storage_dir, std::move(workers)});
    a.app.hold(ctx);
    // No job runs before the server listens: what a journal still lists, no line recorded, was left by a
    // killed engine.
    a.app.on_startup([ctx] { return settle_at_start(ctx); });
    a.routes.post(api::Row::voice_chapter, "/api/projects/{pid}/chapters/{cid}/voice", voice_chapter(ctx, a.config.loop),
                  {.name = "voice_chapter",
                   .body_schema = models::schema_name<models::VoiceRequest>(),
                   .answer_schema = models::schema_name<models::Project>()});
    a.routes.post(api::Row::voice_project, "/api/projects/{pid}/voice", voice_project(ctx, a.config.loop),
                  {.name = "voice_project",
                   .body_schema = models::schema_name<models::VoiceRequest>(),
                   .answer_schema = models::schema_name<models::Project>()});
}

namespace {

asio::awaitable<void> chapter_task(Shared ctx, std::string pid, std::string cid, bool only_missing) {
    co_await run_voice(*ctx, std::move(pid), std::move(cid), only_missing);
}

asio::awaitable<void> project_task(Shared ctx, std::string pid, std::vector<std::string> ids, bool only_missing,
                                   models::Settings settings) {
    co_await run_project_voice(*ctx, std::move(pid), std::move(ids), only_missing, std::move(settings));
}

models::VoiceRequest voice_body(const Request& request) {
    if (text::is_blank(request.body)) return {};
    return api::body_as<models::VoiceRequest>(request);
}

Response project_answer(store::Store& store, std::string_view pid) {
    return api::json_answer(models::model_dump(api::get_project(store, pid)));
}

bool has_lines(const models::Chapter& chapter) {
    return std::any_of(chapter.segments.begin(), chapter.segments.end(),
                       [](const models::ScriptSegment& s) { return !text::is_blank(s.text); });
}

httpd::Handler voice_chapter(Shared ctx, asio::any_io_executor loop) {
    return [ctx, loop](Request& request) -> Task<Response> {
        const std::string pid(request.param("pid")), cid(request.param("cid"));
        const models::VoiceRequest body = voice_body(request);
        models::Project project = api::get_project(ctx->store, pid);
        if (api::get_chapter(project, cid).segments.empty()) throw HttpError(400, "Generate a script first");
        ctx->store.write_chapter(pid, cid, Json{{"status", "voicing"}, {"error", ""}, {"progress", 0}},
                                 store::Stamp::keep);
        const store::Commit marked = ctx->store.patch_project(
            pid, Json{{"export_path", ""}, {"production_status", "idle"}, {"production_error", ""}});
        co_await marked.durable();
        // Last resort when the job escaped its own handling: the chapter must not stay "voicing".
        auto guard = [ctx, pid, cid](std::exception_ptr error) {
            if (!error) return;
            ctx->store.write_final(store::chapter_fields_write(
                ctx->store, pid, cid,
                Json{{"status", "error"}, {"error", "Voice generation failed: " + async::describe(error)}}));
        };
        async::spawn_job(loop, "server", chapter_task(ctx, pid, cid, body.only_missing), guard);
        co_return project_answer(ctx->store, pid);
    };
}

httpd::Handler voice_project(Shared ctx, asio::any_io_executor loop) {
    return [ctx, loop](Request& request) -> Task<Response> {
        const std::string pid(request.param("pid"));
        const models::VoiceRequest body = voice_body(request);
        models::Project project = api::get_project(ctx->store, pid);
        std::vector<const models::Chapter*> chapters;
        for (const auto& chapter : project.chapters) chapters.push_back(&chapter);
        std::stable_sort(chapters.begin(), chapters.end(), [](auto* a, auto* b) { return a->number < b->number; });
        std::string missing;
        for (const auto* chapter : chapters) {
            if (has_lines(*chapter)) continue;
            missing += (missing.empty() ? "" : ", ") + std::to_string(chapter->number);
        }
        if (chapters.empty() || !missing.empty())
            throw HttpError(400, "Write scripts for all chapters first. Missing: " + missing);
        models::Settings settings = store::current_settings(ctx->store);
        const store::Commit marked = ctx->store.patch_project(
            pid, Json{{"production_status", "voicing"}, {"production_progress", 0}, {"production_error", ""}, {"export_path", ""}});
        co_await marked.durable();
        std::vector<std::string> ids;
        for (const auto* chapter : chapters) ids.push_back(chapter->id);
        auto guard = [ctx, pid](std::exception_ptr error) {
            if (!error) return;
            ctx->store.write_final(store::project_fields_write(
                ctx->store, pid, Json{{"production_status", "error"}, {"production_error", async::describe(error)}}));
        };
        async::spawn_job(loop, "server", project_task(ctx, pid, std::move(ids), body.only_missing, std::move(settings)),
                         guard);
        co_return project_answer(ctx->store, pid);
    };
}

}  // namespace

}  // namespace kelvo::voice_over
