#include "story_jobs/routes.hpp"

#include <memory>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "api/project_access.hpp"
#include "api/request_body.hpp"
#include "async/jobs.hpp"
#include "cloud_client/cloud_client.hpp"
#include "errors/errors.hpp"
#include "store/settings_access.hpp"
#include "store/store.hpp"
#include "story_jobs/failures.hpp"
#include "story_jobs/story_jobs.hpp"

namespace kelvo::story_jobs {

namespace asio = boost::asio;
using httpd::Request;
using httpd::Response;
using httpd::Task;
using Json = nlohmann::ordered_json;

namespace {

// The jobs hold the context themselves, so it lives as long as the last of them.
using Shared = std::shared_ptr<Context>;

httpd::Handler analyze(Shared ctx);
httpd::Handler script(Shared ctx);

}  // namespace

void register_routes(api::Assembly& a) {
    if (!a.config.store || !a.config.loop) return;
    auto ctx = std::make_shared<Context>(Context{*a.config.store, a.config.loop});
    a.app.hold(ctx);
    a.routes.post(api::Row::analyze, "/api/projects/{pid}/chapters/{cid}/analyze", analyze(ctx),
                  {.name = "analyze", .answer_schema = models::schema_name<models::Project>()});
    a.routes.post(api::Row::script, "/api/projects/{pid}/chapters/{cid}/script", script(ctx),
                  {.name = "script", .answer_schema = models::schema_name<models::Project>()});
}

namespace {

// A job spawned from its route would otherwise run on at once, up to its first wait, before the route reads
// the project back: one that fails without waiting (a chapter without cloud keys) would be answered as
// already failed instead of with the state the route set. Each job therefore begins on a later turn.
asio::awaitable<void> analysis_task(Shared ctx, std::string pid, std::string cid, std::string authorization) {
    co_await asio::post(ctx->loop, asio::use_awaitable);
    co_await run_analysis(*ctx, std::move(pid), std::move(cid), std::move(authorization));
}

asio::awaitable<void> script_task(Shared ctx, std::string pid, std::string cid, std::string authorization) {
    co_await asio::post(ctx->loop, asio::use_awaitable);
    co_await run_script(*ctx, std::move(pid), std::move(cid), std::move(authorization));
}

// Last resort when a job escaped its own failure handling: the error state is written at once, so the
// chapter is not left busy.
std::function<void(std::exception_ptr)> chapter_guard(Shared ctx, std::string pid, std::string cid,
                                                      std::string prefix, Secrets secrets) {
    return [ctx, pid = std::move(pid), cid = std::move(cid), prefix = std::move(prefix),
            secrets = std::move(secrets)](std::exception_ptr error) {
        if (!error) return;
        ctx->store.write_final(store::chapter_fields_write(
            ctx->store, pid, cid,
            Json{{"status", "error"}, {"error", prefix + secrets.redact(async::error_text(error))}}));
    };
}

// The checks both routes share once the chapter passed its own: a model with its key, then the user's
// sign-in confirmed by the service (inside the project's write lock, before anything is written).
asio::awaitable<Secrets> confirm_account(store::Store& store, const Request& request) {
    const models::Settings settings = store::current_settings(store);
    store::require_model(settings);
    Secrets secrets{.token = std::string(request.headers.get("authorization").value_or("")),
                    .key = store::_stored_key(settings.llm_provider, settings)};
    // Named first: GCC 12 destroys an aggregate built inside a co_await expression twice.
    cloud_client::CallOptions account{.authorization = secrets.token};
    co_await cloud_client::call("/account", std::move(account));
    co_return secrets;
}

Response project_answer(store::Store& store, std::string_view pid) {
    return api::json_answer(models::model_dump(api::get_project(store, pid)));
}

httpd::Handler analyze(Shared ctx) {
    return [ctx](Request& request) -> Task<Response> {
        const std::string pid(request.param("pid"));
        const std::string cid(request.param("cid"));
        models::Project project = api::get_project(ctx->store, pid);
        if (api::get_chapter(project, cid).panels.empty()) throw HttpError(400, "Upload panels first");
        const Secrets secrets = co_await confirm_account(ctx->store, request);
        const store::Commit marked = ctx->store.write_chapter(
            pid, cid, Json{{"status", "analyzing"}, {"error", ""}, {"progress", 0}}, store::Stamp::keep);
        co_await marked.durable();
        async::spawn_job(ctx->loop, "server", analysis_task(ctx, pid, cid, secrets.token),
                         chapter_guard(ctx, pid, cid, analysis_prefix, secrets));
        co_return project_answer(ctx->store, pid);
    };
}

httpd::Handler script(Shared ctx) {
    return [ctx](Request& request) -> Task<Response> {
        const std::string pid(request.param("pid"));
        const std::string cid(request.param("cid"));
        models::Project project = api::get_project(ctx->store, pid);
        if (!api::get_chapter(project, cid).analysis) throw HttpError(400, "Run analysis first");
        const Secrets secrets = co_await confirm_account(ctx->store, request);
        const store::Commit marked = ctx->store.write_chapter(
            pid, cid,
            Json{{"status", "scripting"}, {"error", ""}, {"progress", 0}, {"editorial_stage", "Reading story beats"}},
            store::Stamp::keep);
        co_await marked.durable();
        async::spawn_job(ctx->loop, "server", script_task(ctx, pid, cid, secrets.token),
                         chapter_guard(ctx, pid, cid, script_prefix, secrets));
        co_return project_answer(ctx->store, pid);
    };
}

}  // namespace

}  // namespace kelvo::story_jobs
