#include "server/app.hpp"

#include <cstdlib>
#include <stdexcept>

#include "async/pools.hpp"
#include "autopilot_routes/routes.hpp"
#include "comic_api/comic_api.hpp"
#include "export_service/routes.hpp"
#include "httpd/cors.hpp"
#include "httpd/json.hpp"
#include "httpd/openapi.hpp"
#include "httpd/spool.hpp"
#include "httpd/static_files.hpp"
#include "log/log.hpp"
#include "match_jobs/routes.hpp"
#include "models/record.hpp"
#include "mp4_export/mp4_export.hpp"
#include "multipart/multipart.hpp"
#include "origins/origins.hpp"
#include "panels/panels.hpp"
#include "script_downloads/script_downloads.hpp"
#include "scripts/scripts.hpp"
#include "server/busy_guard.hpp"
#include "server/config_route.hpp"
#include "server/docs_pages.hpp"
#include "server/project_routes.hpp"
#include "server/recovery.hpp"
#include "store/store.hpp"
#include "story_jobs/routes.hpp"
#include "timeline/timeline.hpp"
#include "varaveda/access_guard.hpp"
#include "varaveda/register.hpp"
#include "varaveda/request_guards.hpp"
#include "video_service/render_job.hpp"
#include "voice_library/routes.hpp"
#include "voice_over/routes.hpp"
#include "youtube/routes.hpp"

namespace kelvo::server {

namespace fs = std::filesystem;
using httpd::Request;
using httpd::Response;
using httpd::Task;

namespace {

// Rows of this module.
void register_core_routes(api::Assembly& a) {
    a.routes.get(
        api::Row::root, "/api/",
        [](Request&) -> Task<Response> { co_return httpd::json_response({{"message", "Veltrane API"}}); },
        {.name = "root"});
}

Response html(std::string_view page) { return Response::text(200, std::string(page), "text/html; charset=utf-8"); }

// The application's own documentation routes; they come before every other route.
void add_documentation(httpd::App& app, std::shared_ptr<const nlohmann::ordered_json> schemas) {
    auto& router = app.router();
    httpd::RouteInfo hidden{.documented = false};
    auto cache = std::make_shared<std::string>();
    router.get(
        "/openapi.json",
        [&app, schemas, cache](Request&) -> Task<Response> {
            // Built on first use, when every route is in place.
            if (cache->empty()) {
                *cache = httpd::openapi_document(app.router(), "Veltrane", "0.1.0", *schemas).dump();
            }
            co_return Response::json_text(200, *cache);
        },
        hidden);
    router.get("/docs", [](Request&) -> Task<Response> { co_return html(docs_page()); }, hidden);
    router.get("/docs/oauth2-redirect", [](Request&) -> Task<Response> { co_return html(oauth2_redirect_page()); },
               hidden);
    router.get("/redoc", [](Request&) -> Task<Response> { co_return html(redoc_page()); }, hidden);
}

// Every GET outside the API that nothing else answers gets a file of the web build, else its index page.
httpd::Handler serve_spa(fs::path build) {
    return [build = std::move(build)](Request& request) -> Task<Response> {
        std::string_view full_path = request.param("full_path");
        if (full_path == "api" || full_path.starts_with("api/")) co_return Response::detail(404, "Not Found");
        if (auto file = httpd::resolve_below(build, full_path)) co_return httpd::file_response(request, *file);
        fs::path index = build / "index.html";
        if (!fs::is_regular_file(index)) throw std::runtime_error("the web build has no index.html: " + index.string());
        co_return httpd::file_response(request, index);
    };
}

}  // namespace

fs::path frontend_build_for(const fs::path& program_dir) { return program_dir.parent_path() / "frontend" / "build"; }

std::vector<std::string> cors_origins_from_environment(int port) {
    if (const char* list = std::getenv("CORS_ORIGINS")) return httpd::split_origins(list);
    const std::string p = std::to_string(port);
    std::vector<std::string> allowed(origins::front_end_origins.begin(), origins::front_end_origins.end());
    // The engine's own base URL, under both loopback names.
    allowed.push_back("http://127.0.0.1:" + p);
    allowed.push_back("http://localhost:" + p);
    return allowed;
}

std::unique_ptr<httpd::App> assemble(const Config& config) {
    auto app = std::make_unique<httpd::App>();
    log::get("server");
    auto schemas = std::make_shared<nlohmann::ordered_json>(models::all_json_schemas());
    api::RouteTable routes;
    api::Guards guards;
    api::Assembly a{config, *app, routes, guards, *schemas};
    if (config.store && !config.runs) throw std::invalid_argument("the application needs the autopilot run registry");

    add_documentation(*app, schemas);

    // Each stand-in a test left out is the engine's own, resolved once for every module that uses it.
    const Config::Seams& seams = config.seams;
    const match_jobs::Workers matching = seams.match_workers ? *seams.match_workers : match_jobs::Workers{};
    const voice_over::Workers voicing =
        seams.voice_workers ? *seams.voice_workers : voice_over::engine_workers({config.tool_folder});
    const auto scenes = seams.scenes ? seams.scenes : scene_service::make_scene_service();
    const kokoro_setup::FreeSpace free_space = seams.free_space ? seams.free_space : kokoro_setup::volume_free_space;

    // Registration points: each module's `register_routes` adds its rows to `a.routes` (their positions fix
    // the order), fills its guard slot and adds its start-up work to `a.app` (every record's schema is in
    // `a.schemas`).
    register_core_routes(a);
    varaveda::register_routes(a, config.runs, free_space);
    mp4_export::register_routes(
        a, seams.mp4_render ? seams.mp4_render : mp4_export::engine_mp4_renderer({config.tool_folder}));
    guards.project_lock = varaveda::serialize_project_changes(a.project_locks);
    if (config.store) {
        register_config_routes(a);
        register_project_routes(a);
        panels::register_routes(a);
        // Before the distribution, which hands over to it.
        autopilot::register_routes(a, {*config.runs, matching, voicing, scenes, seams.starter_setup});
        match_jobs::register_routes(a, matching);
        story_jobs::register_routes(a);
        scripts::register_routes(a);
        script_downloads::register_routes(a);
        export_service::register_routes(a);
        video_service::register_routes(a, seams.synthesize ? seams.synthesize : video_service::engine_synthesize());
        timeline::register_routes(a, scenes);
        voice_library::register_routes(a);
        voice_over::register_routes(a, voicing);
        comic_api::register_routes(a);
        youtube::register_routes(a);
        guards.busy_guard = protect_running_project(*config.store);
        app->on_startup([&store = *config.store] { return migrate_and_recover(store); });
    }

    routes.install(app->router());

    auto& router = app->router();
    router.mount("/api/static", httpd::static_files(config.storage_dir));
    router.add({"GET", "POST", "PUT", "PATCH", "DELETE"}, "/api/{unused:path}",
               [](Request&) -> Task<Response> { co_return Response::detail(404, "Not Found"); },
               {.name = "unavailable_feature", .documented = false});

    // Outermost, so that every answer to an address with the launch token, refusals included, stays out of
    // disk caches.
    app->use(varaveda::keep_token_addresses_out_of_caches());
    app->use(httpd::cors({config.cors_origins}));
    if (!config.access_token.empty()) {
        // Read at each request: the YouTube routes fill it in once registered, and only with a store.
        auto callback = [youtube = config.youtube](const Request& request) {
            return youtube->awaited_callback && youtube->awaited_callback(request);
        };
        app->use_head_check(varaveda::require_access_token(config.access_token, callback));
    }
    // Host and origin are judged on the head, before any body byte is read, on every path.
    app->use_head_check(varaveda::screen_loopback());
    if (!config.access_token.empty()) app->use(varaveda::prove_engine_identity(config.access_token));
    if (config.store) {
        // Uploads arrive in full before any project lock is taken; spool files live in the data folder.
        multipart::set_default_spool_dir(config.store->paths().spool_dir);
        app->use(httpd::spool_streamed_bodies(config.store->paths().spool_dir));
    }
    app->use(httpd::parse_json_bodies_on(async::cpu_pool(), 64u << 10));
    for (auto* slot : {&guards.read_ahead, &guards.project_lock, &guards.run_sign_in, &guards.busy_guard}) {
        if (*slot) app->use(*slot);
    }

    std::error_code ec;
    if (fs::is_directory(config.frontend_build, ec)) {
        router.mount("/static", httpd::static_files(config.frontend_build / "static"));
        router.get("/{full_path:path}", serve_spa(config.frontend_build), {.name = "serve_spa"});
    }
    return app;
}

}  // namespace kelvo::server
