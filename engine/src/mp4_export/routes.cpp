// GET /api/mp4/status, POST /api/projects/{pid}/mp4 and POST /api/projects/{pid}/chapters/{cid}/mp4.

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <system_error>

#include <nlohmann/json.hpp>

#include "api/assembly.hpp"
#include "api/project_access.hpp"
#include "api/request_body.hpp"
#include "async/jobs.hpp"
#include "errors/errors.hpp"
#include "models/ids.hpp"
#include "models/project_records.hpp"
#include "mp4_export/mp4_export.hpp"
#include "store/store.hpp"
#include "sys/files.hpp"
#include "text/text.hpp"

namespace kelvo::mp4_export {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using httpd::Request;
using httpd::Response;
using httpd::Task;
using Json = nlohmann::ordered_json;

namespace {

// The jobs hold the context themselves, so it lives as long as the last of them.
struct Shared {
    Mp4Export job;
    fs::path storage_dir;
    mp4_service::Tools tools;
};
using SharedPtr = std::shared_ptr<Shared>;

Json readiness_record(const mp4_service::Tools& tools);
Task<Response> start_export(SharedPtr ctx, Request& request, std::string cid);

Task<void> remove_renders_at_start(fs::path storage_dir) {
    remove_unfinished_renders(storage_dir);
    co_return;
}

}  // namespace

void register_routes(api::Assembly& a, Mp4Renderer render) {
    a.routes.get(api::Row::group_mp4_status, "/api/mp4/status",
                 [tools = mp4_service::Tools{a.config.tool_folder}](Request&) -> Task<Response> {
                     co_return api::json_answer(readiness_record(tools));
                 },
                 {.name = "mp4_status"});
    // The exports run as jobs on the store's loop; an assembly without either has none to run.
    if (!a.config.store || !a.config.loop) return;
    auto ctx = std::make_shared<Shared>(
        Shared{{*a.config.store, a.config.loop, std::move(render)}, a.config.storage_dir, {a.config.tool_folder}});
    a.app.hold(ctx);
    a.app.on_startup([dir = a.config.storage_dir] { return remove_renders_at_start(dir); });
    a.routes.post(
        api::Row::group_project_mp4, "/api/projects/{pid}/mp4",
        [ctx](Request& request) { return start_export(ctx, request, ""); },
        {.name = "project_mp4",
         .body_schema = models::schema_name<models::ExportOptions>(),
         .answer_schema = models::schema_name<models::Project>()});
    a.routes.post(
        api::Row::group_chapter_mp4, "/api/projects/{pid}/chapters/{cid}/mp4",
        [ctx](Request& request) { return start_export(ctx, request, std::string(request.param("cid"))); },
        {.name = "chapter_mp4",
         .body_schema = models::schema_name<models::ExportOptions>(),
         .answer_schema = models::schema_name<models::Project>()});
}

namespace {

Json readiness_record(const mp4_service::Tools& tools) {
    const mp4_service::Readiness r = mp4_service::check(tools);
    return Json{{"ready", r.ready}, {"missing", r.missing}};
}

// Every narration line of `chapter` as one scene, in narration order; the first line that cannot be shown
// refuses the whole export.
void add_scenes(const models::Chapter& chapter, const fs::path& audio_dir, std::vector<mp4_service::Scene>& scenes) {
    const std::string number = std::to_string(chapter.number);
    if (!chapter.analysis || chapter.analysis_source.empty() || chapter.segments.empty())
        throw HttpError(400, "Complete story analysis and narration for chapter " + number + " first.");
    std::map<std::int64_t, const models::Panel*> panels;
    for (const auto& panel : chapter.panels) panels[panel.order] = &panel;  // the last of an order wins
    std::vector<const models::ScriptSegment*> lines;
    for (const auto& line : chapter.segments) lines.push_back(&line);
    std::stable_sort(lines.begin(), lines.end(),
                     [](auto* a, auto* b) { return models::script_order(*a) < models::script_order(*b); });
    for (const auto* line : lines) {
        const models::Panel* panel = nullptr;
        if (line->panel_order) {
            if (auto it = panels.find(*line->panel_order); it != panels.end()) panel = it->second;
        }
        const std::string audio_name = line->audio_filename.value_or("");
        const fs::path audio = audio_dir / audio_name;
        if (text::is_blank(line->text) || !panel || !sys::is_regular_file(panel->file_path) || audio_name.empty() ||
            !sys::is_regular_file(audio) || line->duration <= 0.0)
            throw HttpError(400, "Chapter " + number + " has missing panels or narration. Finish the Voice step first.");
        scenes.push_back({panel->file_path, audio.string()});
    }
}

asio::awaitable<void> export_task(SharedPtr ctx, std::string pid, std::vector<mp4_service::Scene> scenes,
                                  models::ExportOptions options, fs::path output, std::string url) {
    co_await export_job(ctx->job, std::move(pid), std::move(scenes), std::move(options), std::move(output),
                        std::move(url));
}

// Last resort when the job escaped its own failure handling: the error is written at once, without waiting
// for the disk, so the project is not left "exporting".
std::function<void(std::exception_ptr)> export_guard(SharedPtr ctx, std::string pid) {
    return [ctx, pid = std::move(pid)](std::exception_ptr error) {
        if (!error) return;
        ctx->job.store.write_final(store::project_fields_write(
            ctx->job.store, pid, Json{{"production_status", "error"}, {"production_error", async::describe(error)}}));
    };
}

Task<Response> start_export(SharedPtr ctx, Request& request, std::string cid) {
    const std::string pid(request.param("pid"));
    const auto options = api::body_as<models::ExportOptions>(request);
    store::Store& store = ctx->job.store;
    models::Project project = api::get_project(store, pid);
    if (!mp4_service::check(ctx->tools).ready)
        throw HttpError(400, "Install FFmpeg and FFprobe before exporting an MP4.");

    std::vector<const models::Chapter*> chapters;
    if (!cid.empty()) {
        chapters.push_back(&api::get_chapter(project, cid));
    } else {
        for (const auto& chapter : project.chapters) chapters.push_back(&chapter);
        std::stable_sort(chapters.begin(), chapters.end(), [](auto* a, auto* b) { return a->number < b->number; });
    }
    if (chapters.empty()) throw HttpError(400, "Add a chapter before exporting.");
    std::vector<mp4_service::Scene> scenes;
    for (const auto* chapter : chapters) add_scenes(*chapter, ctx->storage_dir / pid / chapter->id / "audio", scenes);

    std::string hex = models::_uid();
    std::erase(hex, '-');
    const std::string name = "vaduz_" + hex.substr(0, 12) + ".mp4";
    fs::path output = ctx->storage_dir / pid / "exports" / name;
    std::string url = "/api/static/" + pid + "/exports/" + name;

    const Json started{{"production_status", "exporting"},
                       {"production_progress", 0},
                       {"production_error", ""},
                       {"export_video", nullptr},
                       {"export_path", ""}};
    const store::Commit written = store.patch_project(pid, started);
    co_await written.durable();
    async::spawn_job(ctx->job.loop, "varaveda",
                     export_task(ctx, pid, std::move(scenes), options, std::move(output), std::move(url)),
                     export_guard(ctx, pid));
    co_return api::json_answer(models::model_dump(api::get_project(store, pid)));
}

}  // namespace

}  // namespace kelvo::mp4_export
