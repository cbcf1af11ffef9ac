#pragma once
// Editor timeline exports of a chapter or a whole project: the timeline writer, the scene export job that
// records its progress and outcome on the project, and the motion plans kept per timeline scope ("project"
// or a chapter id) in the project's `motion` mapping. The job owns the project's production and export
// fields and the exported chapter's status, progress, error and export fields; it always ends with a final
// state ("complete", "idle" after a chapter, or "error"), retrying those writes, so no project stays
// "exporting". The autopilot's timeline build calls `timeline_state`, `export_request`, `_write_timeline`
// and `_export_fields` through `fill_run_services`.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "models/project_records.hpp"
#include "models/request_records.hpp"
#include "models/settings_records.hpp"
#include "scene_service/scene_service.hpp"

namespace kelvo::store {
class Store;
}
namespace kelvo::api {
struct Assembly;
}
namespace kelvo::autopilot {
struct RunServices;
}

namespace kelvo::timeline {

using Json = nlohmann::ordered_json;

/// What the exports and routes work with. Lives as long as the application; used on the loop only.
struct Context {
    store::Store& store;
    boost::asio::any_io_executor loop;  ///< the store's event loop (an io_context executor)
    std::filesystem::path storage_dir;
    std::filesystem::path exports_dir;  ///< exports without an output folder go below it
    std::shared_ptr<scene_service::SceneService> scenes;
};

/// Stores one progress percentage; its awaitable runs on the loop.
using OnProgress = std::function<boost::asio::awaitable<void>(std::int64_t)>;

/// Writes one editor timeline of chapter `cid` (the whole project without) from prepared `scenes` and
/// returns the writer's {"path", "warnings"}, with "resolve_script" for Resolve. The name is reserved before
/// writing (a draft folder made, or the ".xml" created exclusively), so concurrent exports never share one;
/// a failed write removes it again. Progress goes through `on_progress` from the writer's thread, never
/// above 99. Throws HttpError 404 for a missing project or chapter and whatever the writing throws.
boost::asio::awaitable<Json> _write_timeline(Context& ctx, std::string pid, std::optional<std::string> cid,
                                             models::SceneExportRequest body, Json scenes, OnProgress on_progress);

/// The export fields an export of chapter `cid` (whole project without) stores from the writer's `result`.
Json _export_fields(const models::Project& project, const std::optional<std::string>& cid,
                    const models::SceneExportRequest& body, const Json& result);

/// Checks and prepares an export and starts its job; returns the project as stored after the start.
/// Throws HttpError with the refusal's status and sentence.
boost::asio::awaitable<models::Project> start_scene_export(Context& ctx, std::string pid,
                                                           models::SceneExportRequest body,
                                                           std::optional<std::string> cid = {});

/// The background job of a started export. Never throws.
boost::asio::awaitable<void> run_scene_export(Context& ctx, std::string pid, std::optional<std::string> cid,
                                              models::SceneExportRequest body, Json scenes);

/// Brings the scope's stored plan up to date (applying `update` first, or planning afresh with `reapply`),
/// stores it and answers {"scope", "plan", "settings_key", "outdated"}. Throws HttpError 404 "Project not
/// found" or "Chapter not found".
boost::asio::awaitable<Json> timeline_state(Context& ctx, std::string pid, std::string scope,
                                            std::optional<models::Settings> settings = {},
                                            std::optional<models::MotionUpdate> update = {}, bool reapply = false);

/// The scene export request fields a plan gives.
Json export_request(const Json& defaults, const Json& plan, const Json& items);

/// Refuses override records whose kept fields have the wrong type (keyframe, intro, outro, transition:
/// text or null; blur: boolean or null) with kelvo::ValidationError located below body.overrides.
void check_overrides(const models::MotionUpdate& update);

/// A context over the configuration's store, loop and folders with `scenes` (the engine's own:
/// `scene_service::make_scene_service()`).
std::shared_ptr<Context> make_context(const api::Assembly& a, std::shared_ptr<scene_service::SceneService> scenes);

/// Sets the timeline build's services of an autopilot run over `ctx`.
void fill_run_services(autopilot::RunServices& services, std::shared_ptr<Context> ctx);

/// Adds the ten routes at their rows (with the configuration's store and loop); the exports use `scenes`.
void register_routes(api::Assembly& a, std::shared_ptr<scene_service::SceneService> scenes);

}  // namespace kelvo::timeline
