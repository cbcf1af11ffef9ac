#include <unordered_set>

#include "api/project_access.hpp"
#include "api/project_docs.hpp"
#include "async/pools.hpp"
#include "errors/errors.hpp"
#include "motion/motion.hpp"
#include "store/settings_access.hpp"
#include "store/store.hpp"
#include "timeline/timeline.hpp"

namespace kelvo::timeline {

namespace asio = boost::asio;

namespace {

std::optional<std::string> scope_chapter(models::Project& project, const std::string& scope) {
    if (scope == "project") return std::nullopt;
    api::get_chapter(project, scope);
    return scope;
}

}  // namespace

Json export_request(const Json& defaults, const Json& plan, const Json& items) {
    return motion::export_request(defaults, plan, items);
}

void check_overrides(const models::MotionUpdate& update) {
    if (!update.overrides) return;
    std::vector<Problem> problems;
    for (const auto& [key, record] : *update.overrides) {
        if (!record.is_object()) continue;  // dropped by the cleaning, as before
        for (const auto& [name, value] : record.items()) {
            if (value.is_null()) continue;
            const bool flag = name == "blur";
            const bool kept = flag || name == "keyframe" || name == "intro" || name == "outro" || name == "transition";
            if (!kept) continue;
            if (flag ? value.is_boolean() : value.is_string()) continue;
            problems.push_back(Problem{{std::string("body"), std::string("overrides"), key, name},
                                       flag ? "Input should be a valid boolean" : "Input should be a valid string",
                                       flag ? "bool_type" : "string_type"});
        }
    }
    if (!problems.empty()) throw ValidationError(std::move(problems));
}

asio::awaitable<Json> timeline_state(Context& ctx, std::string pid, std::string scope,
                                     std::optional<models::Settings> settings,
                                     std::optional<models::MotionUpdate> update, bool reapply) {
    models::Project project = api::get_project(ctx.store, pid);
    const std::optional<std::string> cid = scope_chapter(project, scope);
    if (!settings) settings = store::current_settings(ctx.store);
    const Json defaults = models::model_dump(settings->export_defaults);
    auto service = ctx.scenes;
    auto read_catalog = [service] { return service->catalog(); };
    const Json catalog = co_await async::run_on(async::io_pool(), read_catalog);
    const Json items = ctx.scenes->build_project_scenes(project, ctx.storage_dir, api::seg_order, cid);

    const auto changed = ctx.store.update_project(pid, [&](Json& doc) {
        if (!doc.contains("motion") || !doc["motion"].is_object()) doc["motion"] = Json::object();
        Json& plans = doc["motion"];
        Json plan = motion::EMPTY_PLAN();
        if (auto stored = plans.find(scope); stored != plans.end() && stored->is_object())
            for (const auto& [key, value] : stored->items()) plan[key] = value;
        if (update) {
            if (update->overrides) {
                Json given = Json::object();
                for (const auto& [key, record] : *update->overrides) given[key] = record;
                const Json cleaned = motion::clean_overrides(given);
                Json overrides = plan["overrides"].is_object() ? plan["overrides"] : Json::object();
                std::vector<std::string> keys;
                for (const auto& [key, record] : cleaned.items()) {
                    overrides[key] = record;
                    keys.push_back(key);
                }
                plan["overrides"] = std::move(overrides);
                motion::mark_edited(plan, keys);
            }
            if (update->reviewed) plan["reviewed"] = *update->reviewed;
            if (update->project_name) plan["project_name"] = *update->project_name;
            if (update->output_folder) plan["output_folder"] = *update->output_folder;
            if (update->allow_missing_audio) plan["allow_missing_audio"] = *update->allow_missing_audio;
            if (update->kept_edits) plan["kept_edits"] = *update->kept_edits;
        }
        plans[scope] = reapply ? motion::reapply(plan, items, defaults, catalog)
                               : motion::refresh(plan, items, defaults, catalog);
    });
    // The read takes no project lock, so the project may be gone by now.
    if (!changed.doc) throw HttpError(404, "Project not found");
    co_await changed.commit.durable();
    const Json plan = (*changed.doc)["motion"][scope];
    const Json kept = plan.value("kept_edits", Json(0));
    co_return Json{{"scope", scope},
                   {"plan", plan},
                   {"settings_key", motion::motion_key(defaults)},
                   {"outdated", kept.is_number() && kept.get<double>() > 0}};
}

}  // namespace kelvo::timeline
