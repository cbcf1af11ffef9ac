#include "api/project_docs.hpp"
#include "autopilot/run.hpp"
#include "timeline/timeline.hpp"

namespace kelvo::timeline {

namespace asio = boost::asio;

void fill_run_services(autopilot::RunServices& s, std::shared_ptr<Context> ctx) {
    s.scene_preview = [ctx](const models::Project& project) {
        return ctx->scenes->preview(project, ctx->storage_dir, api::seg_order, std::nullopt);
    };
    s.timeline_state = [ctx](std::string pid, std::string scope, models::Settings settings) {
        return timeline_state(*ctx, std::move(pid), std::move(scope), std::move(settings));
    };
    // Every field of the request is given: the export remembers them all.
    s.export_request = [](const Json& defaults, const Json& plan, const Json& items) {
        Json fields = export_request(defaults, plan, items);
        Json given = Json::array();
        for (const auto& [name, value] : fields.items()) given.push_back(name);
        return Json{{"fields", std::move(fields)}, {"given", std::move(given)}};
    };
    s.prepare_scenes = [ctx](const Json& items, const Json& request) {
        return ctx->scenes->prepare_scenes(items, models::model_validate<models::SceneExportRequest>(request));
    };
    s.write_timeline = [ctx](std::string pid, const Json& request, const Json& prepared, OnProgress on_progress) {
        return _write_timeline(*ctx, std::move(pid), std::nullopt,
                               models::model_validate<models::SceneExportRequest>(request), prepared,
                               std::move(on_progress));
    };
    s.export_fields = [](const models::Project& project, const Json& request, const Json& result) {
        return _export_fields(project, std::nullopt, models::model_validate<models::SceneExportRequest>(request), result);
    };
}

}  // namespace kelvo::timeline
