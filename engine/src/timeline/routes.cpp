// GET /api/scene/catalog, GET /api/editors, the two scene previews, the two scene exports and the four
// timeline routes of a scope.

#include <system_error>

#include "api/assembly.hpp"
#include "api/project_access.hpp"
#include "api/project_docs.hpp"
#include "api/request_body.hpp"
#include "async/pools.hpp"
#include "editors/editors.hpp"
#include "errors/errors.hpp"
#include "store/settings_access.hpp"
#include "store/store.hpp"
#include "timeline/timeline.hpp"

namespace kelvo::timeline {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using httpd::Request;
using httpd::Response;
using httpd::Task;

namespace {

using ContextPtr = std::shared_ptr<Context>;

Task<Response> scene_catalog(ContextPtr ctx);
Task<Response> editors_info();
Task<Response> scene_preview(ContextPtr ctx, Request& request, bool chapter);
Task<Response> scene_export(ContextPtr ctx, Request& request, bool chapter);
Task<Response> timeline_route(ContextPtr ctx, Request& request, bool put, bool reapply);
Task<Response> timeline_build(ContextPtr ctx, Request& request);

}  // namespace

void register_routes(api::Assembly& a, std::shared_ptr<scene_service::SceneService> scenes) {
    a.routes.get(
        api::Row::editors_info, "/api/editors", [](Request&) { return editors_info(); }, {.name = "editors_info"});
    if (!a.config.store || !a.config.loop) return;
    auto ctx = make_context(a, std::move(scenes));
    a.app.hold(ctx);
    using api::Row;
    a.routes.get(
        Row::scene_catalog, "/api/scene/catalog", [ctx](Request&) { return scene_catalog(ctx); },
        {.name = "scene_catalog"});
    a.routes.get(
        Row::scene_preview, "/api/projects/{pid}/chapters/{cid}/scene/preview",
        [ctx](Request& r) { return scene_preview(ctx, r, true); }, {.name = "scene_preview"});
    a.routes.get(
        Row::project_scene_preview, "/api/projects/{pid}/scene/preview",
        [ctx](Request& r) { return scene_preview(ctx, r, false); }, {.name = "project_scene_preview"});
    a.routes.post(
        Row::scene_export, "/api/projects/{pid}/chapters/{cid}/scene/export",
        [ctx](Request& r) { return scene_export(ctx, r, true); },
        {.name = "scene_export",
         .body_schema = models::schema_name<models::SceneExportRequest>(),
         .answer_schema = models::schema_name<models::Project>()});
    a.routes.post(
        Row::project_scene_export, "/api/projects/{pid}/scene/export",
        [ctx](Request& r) { return scene_export(ctx, r, false); },
        {.name = "project_scene_export",
         .body_schema = models::schema_name<models::SceneExportRequest>(),
         .answer_schema = models::schema_name<models::Project>()});
    a.routes.get(
        Row::timeline_get, "/api/projects/{pid}/timeline/{scope}",
        [ctx](Request& r) { return timeline_route(ctx, r, false, false); }, {.name = "timeline_get"});
    a.routes.put(
        Row::timeline_put, "/api/projects/{pid}/timeline/{scope}",
        [ctx](Request& r) { return timeline_route(ctx, r, true, false); },
        {.name = "timeline_put", .body_schema = models::schema_name<models::MotionUpdate>()});
    a.routes.post(
        Row::timeline_reapply, "/api/projects/{pid}/timeline/{scope}/reapply",
        [ctx](Request& r) { return timeline_route(ctx, r, false, true); }, {.name = "timeline_reapply"});
    a.routes.post(
        Row::timeline_build, "/api/projects/{pid}/timeline/{scope}/build",
        [ctx](Request& r) { return timeline_build(ctx, r); },
        {.name = "timeline_build", .answer_schema = models::schema_name<models::Project>()});
}

namespace {

Task<Response> scene_catalog(ContextPtr ctx) {
    auto service = ctx->scenes;
    auto read = [service] { return service->catalog(); };
    Json catalog;
    try {
        catalog = co_await async::run_on(async::io_pool(), read);
    } catch (const std::exception& e) {
        throw HttpError(400, e.what());
    }
    co_return api::json_answer(catalog);
}

Task<Response> editors_info() {
    const fs::path script = editors::resolve_scripts_folder() / editors::RESOLVE_SCRIPT;
    auto look = [script] {
        std::error_code ec;
        return std::tuple{editors::capcut_drafts_folder(), editors::resolve_installed(), fs::exists(script, ec)};
    };
    const auto [drafts, installed, present] = co_await async::run_on(async::io_pool(), look);
    const std::string menu(editors::RESOLVE_SCRIPT.substr(0, editors::RESOLVE_SCRIPT.size() - 4));
    co_return api::json_answer(Json{{"capcut_drafts", drafts},
                                       {"resolve_installed", installed},
                                       {"resolve_script", present ? script.string() : std::string()},
                                       {"resolve_menu", "Workspace > Scripts > " + menu}});
}

Task<Response> scene_preview(ContextPtr ctx, Request& request, bool chapter) {
    models::Project project = api::get_project(ctx->store, request.param("pid"));
    std::optional<std::string> cid;
    if (chapter) {
        cid = std::string(request.param("cid"));
        api::get_chapter(project, *cid);
    }
    co_return api::json_answer(ctx->scenes->preview(project, ctx->storage_dir, api::seg_order, cid));
}

Task<Response> scene_export(ContextPtr ctx, Request& request, bool chapter) {
    auto body = api::body_as<models::SceneExportRequest>(request);
    std::optional<std::string> cid;
    if (chapter) cid = std::string(request.param("cid"));
    const auto project = co_await start_scene_export(*ctx, std::string(request.param("pid")), std::move(body), cid);
    co_return api::json_answer(models::model_dump(project));
}

Task<Response> timeline_route(ContextPtr ctx, Request& request, bool put, bool reapply) {
    std::optional<models::MotionUpdate> update;
    if (put) {
        update = api::body_as<models::MotionUpdate>(request);
        check_overrides(*update);
    }
    co_return api::json_answer(co_await timeline_state(*ctx, std::string(request.param("pid")),
                                                          std::string(request.param("scope")), std::nullopt,
                                                          std::move(update), reapply));
}

Task<Response> timeline_build(ContextPtr ctx, Request& request) {
    const std::string pid(request.param("pid"));
    const std::string scope(request.param("scope"));
    const models::Settings settings = store::current_settings(ctx->store);
    const Json state = co_await timeline_state(*ctx, pid, scope, settings);
    models::Project project = api::get_project(ctx->store, pid);
    std::optional<std::string> cid;
    if (scope != "project") {
        api::get_chapter(project, scope);
        cid = scope;
    }
    const Json items = ctx->scenes->build_project_scenes(project, ctx->storage_dir, api::seg_order, cid);
    const Json fields = export_request(models::model_dump(settings.export_defaults), state["plan"], items);
    auto body = models::model_validate<models::SceneExportRequest>(fields);
    const auto started = co_await start_scene_export(*ctx, pid, std::move(body), cid);
    co_return api::json_answer(models::model_dump(started));
}

}  // namespace

std::shared_ptr<Context> make_context(const api::Assembly& a, std::shared_ptr<scene_service::SceneService> scenes) {
    return std::make_shared<Context>(Context{*a.config.store, a.config.loop, a.config.storage_dir,
                                             a.config.data_dir / "exports", std::move(scenes)});
}

}  // namespace kelvo::timeline
