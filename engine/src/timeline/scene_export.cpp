#include <algorithm>
#include <system_error>

#include "api/project_access.hpp"
#include "api/project_docs.hpp"
#include "async/jobs.hpp"
#include "async/pools.hpp"
#include "errors/errors.hpp"
#include "log/log.hpp"
#include "store/store.hpp"
#include "timeline/timeline.hpp"

namespace kelvo::timeline {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

auto logger() { return log::get("server"); }

std::string joined(const Json& issues) {
    std::string out;
    for (const auto& issue : issues) {
        if (!out.empty()) out += " ";
        out += issue.is_string() ? issue.get<std::string>() : issue.dump();
    }
    return out;
}

asio::awaitable<void> write_and_record(Context& ctx, const std::string& pid, const std::optional<std::string>& cid,
                                       const models::SceneExportRequest& body, const Json& scenes) {
    store::Store& store = ctx.store;
    OnProgress progress = [&store, pid](std::int64_t value) -> asio::awaitable<void> {
        store.patch_project(pid, Json{{"production_progress", value}});
        co_return;
    };
    const Json result = co_await _write_timeline(ctx, pid, cid, body, scenes, progress);
    const models::Project project = api::get_project(store, pid);
    Json fields = _export_fields(project, cid, body, result);
    if (cid) {
        Json chapter = fields;
        chapter["status"] = "exported";
        chapter["progress"] = 100;
        chapter["error"] = nullptr;
        if (!co_await store::store_final_state(store, store::chapter_fields_write(store, pid, *cid, chapter),
                                               "timeline export result"))
            throw std::runtime_error("The export result could not be saved.");
        const Json done{{"production_status", "idle"}, {"production_progress", 100}};
        if (!co_await store::store_final_state(store, store::project_fields_write(store, pid, done),
                                               "timeline export result"))
            throw std::runtime_error("The export result could not be saved.");
    } else {
        fields["production_status"] = "complete";
        fields["production_progress"] = 100;
        if (!co_await store::store_final_state(store, store::project_fields_write(store, pid, fields),
                                               "timeline export result"))
            throw std::runtime_error("The export result could not be saved.");
    }
    logger()->info("Scene export complete {} ch {} -> {}", pid, cid ? *cid : "None", result.value("path", ""));
}

}  // namespace

Json _export_fields(const models::Project& project, const std::optional<std::string>& cid,
                    const models::SceneExportRequest& body, const Json& result) {
    Json fields{{"export_path", result.value("path", Json("")).is_string() ? result.value("path", Json("")) : Json("")},
                {"export_target", body.target},
                {"export_warnings", result.value("warnings", Json::array())},
                {"resolve_script", result.value("resolve_script", Json(""))}};
    if (!cid) {
        std::vector<const models::Chapter*> chapters;
        for (const auto& chapter : project.chapters) chapters.push_back(&chapter);
        std::stable_sort(chapters.begin(), chapters.end(), [](auto* a, auto* b) { return a->number < b->number; });
        Json ids = Json::array();
        for (const auto* chapter : chapters) ids.push_back(chapter->id);
        fields["export_chapter_ids"] = std::move(ids);
    }
    return fields;
}

asio::awaitable<models::Project> start_scene_export(Context& ctx, std::string pid, models::SceneExportRequest body,
                                                    std::optional<std::string> cid) {
    store::Store& store = ctx.store;
    models::Project project = api::get_project(store, pid);
    // The stored chapters as they are now, to tell whether they changed while the scenes were prepared.
    const Json chapters_before = store.get_project(pid).value_or(Json::object()).value("chapters", Json());
    if (cid) api::get_chapter(project, *cid);
    const Json preview = ctx.scenes->preview(project, ctx.storage_dir, api::seg_order, cid);
    const Json issues = preview.value("issues", Json::array());
    if (preview.value("scenes", Json::array()).empty() || !issues.empty()) {
        const std::string text = joined(issues);
        throw HttpError(400, text.empty() ? "Add panels and a script first." : text);
    }
    if (const auto missing = preview.value("missingAudio", std::int64_t{0}); missing != 0 && !body.allow_missing_audio)
        throw HttpError(400, std::to_string(missing) +
                                 " scenes need narration. Finish the Voice step or explicitly allow silent scenes.");
    if (!body.watermark.empty()) {
        std::error_code ec;
        if (!fs::is_regular_file(body.watermark, ec)) throw HttpError(400, "The watermark image does not exist.");
    }
    auto service = ctx.scenes;
    auto prepare = [service, items = preview.value("items", Json::array()), body] {
        return service->prepare_scenes(items, body);
    };
    Json scenes;
    try {
        scenes = co_await async::run_on(async::io_pool(), std::move(prepare));
    } catch (const scene_service::InvalidValue& e) {
        throw HttpError(400, e.what());
    }

    // From here to the writes nothing suspends, so no other change can slip between the checks and them.
    const auto doc = store.get_project(pid);
    if (!doc) throw HttpError(404, "Project not found");
    if (api::busy(*doc)) throw HttpError(409, "A project job is already running.");
    if (doc->value("chapters", Json()) != chapters_before)
        throw HttpError(409, "The chapters changed while preparing export. Refresh and try again.");
    Json options = doc->value("export_options", Json::object());
    if (!options.is_object()) options = Json::object();
    options[cid ? *cid : std::string("project")] = models::model_dump(body, {.exclude_unset = true});
    store::Commit started = store.patch_project(pid, Json{{"production_status", "exporting"},
                                  {"production_progress", 0},
                                  {"production_error", ""},
                                  {"export_options", std::move(options)}});
    if (cid)
        started = store.write_chapter(pid, *cid, Json{{"status", "exporting"}, {"error", ""}, {"progress", 0}},
                                      store::Stamp::keep);

    co_await started.durable();
    async::spawn_job(ctx.loop, "server", run_scene_export(ctx, pid, cid, body, std::move(scenes)),
                     [&store, pid](std::exception_ptr error) {
                         // Last resort when the job escaped its own handling: never leave "exporting".
                         if (error)
                             store.write_final(store::project_fields_write(
                                 store, pid,
                                 Json{{"production_status", "error"},
                                      {"production_error", "Export failed: " + async::describe(error)}}));
                     });
    co_return api::get_project(store, pid);
}

asio::awaitable<void> run_scene_export(Context& ctx, std::string pid, std::optional<std::string> cid,
                                       models::SceneExportRequest body, Json scenes) {
    std::exception_ptr failure;
    try {
        co_await write_and_record(ctx, pid, cid, body, scenes);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    logger()->error("Scene export failed {} ch {}: {}", pid, cid ? *cid : "None", async::error_text(failure));
    std::string reason = async::describe(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const HttpError& e) {
        reason = e.detail();
    } catch (...) {
    }
    const std::string text = "Export failed: " + reason;
    store::Store& store = ctx.store;
    if (cid) {
        const Json chapter{{"status", "error"}, {"error", text}};
        co_await store::store_final_state(store, store::chapter_fields_write(store, pid, *cid, chapter),
                                          "timeline export failure");
    }
    const Json project{{"production_status", "error"}, {"production_error", text}};
    co_await store::store_final_state(store, store::project_fields_write(store, pid, project),
                                      "timeline export failure");
}

}  // namespace kelvo::timeline
