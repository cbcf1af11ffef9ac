#include "video_service/render_job.hpp"

#include <exception>
#include <map>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "api/assembly.hpp"
#include "api/project_access.hpp"
#include "api/request_body.hpp"
#include "async/jobs.hpp"
#include "async/pools.hpp"
#include "errors/errors.hpp"
#include "export_service/narration.hpp"
#include "log/log.hpp"
#include "models/project_records.hpp"
#include "models/record.hpp"
#include "store/settings_access.hpp"
#include "store/store.hpp"
#include "text/numbers.hpp"
#include "text/text.hpp"
#include "tts_service/tts_service.hpp"
#include "video_service/video_service.hpp"

namespace kelvo::video_service {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using httpd::Request;
using httpd::Response;
using httpd::Task;
using Json = nlohmann::ordered_json;

namespace {

httpd::Handler render(std::shared_ptr<RenderContext> ctx, asio::any_io_executor loop);

}  // namespace

void register_routes(api::Assembly& a, Synthesize synthesize) {
    if (!a.config.store || !a.config.loop) return;
    auto ctx = std::make_shared<RenderContext>(
        RenderContext{*a.config.store, a.config.storage_dir, std::move(synthesize), {a.config.tool_folder}});
    a.app.hold(ctx);
    auto loop = a.config.loop;
    a.routes.post(api::Row::render, "/api/projects/{pid}/chapters/{cid}/render", render(ctx, loop),
                  {.name = "render", .answer_schema = models::schema_name<models::Project>()});
}

namespace {

auto server_logger() { return log::get("server"); }

// One line the job voiced and rendered.
struct Rendered {
    std::string audio_filename;
    double duration;
};

Json error_fields(const std::string& error) { return Json{{"status", "error"}, {"error", error}}; }

asio::awaitable<void> write_final(store::Store& store, const std::string& pid, const std::string& cid, Json fields,
                                  const char* what) {
    co_await store::store_final_state(store, store::chapter_fields_write(store, pid, cid, std::move(fields)), what);
}

asio::awaitable<void> render_steps(RenderContext& ctx, const std::string& pid, const std::string& cid,
                                   models::Settings& settings) {
    settings = store::current_settings(ctx.store);
    models::Project project = api::get_project(ctx.store, pid);
    const models::Chapter chapter = api::get_chapter(project, cid);
    if (chapter.segments.empty()) {
        const Json outcome = error_fields("No script to render");
        co_await write_final(ctx.store, pid, cid, outcome, "render outcome");
        co_return;
    }
    const fs::path base = ctx.storage_dir / pid / cid;
    const fs::path audio_dir = base / "audio", video_dir = base / "video";
    co_await async::run_on(async::io_pool(), [&] {
        fs::create_directories(audio_dir);
        fs::create_directories(video_dir);
    });

    const auto panels = export_service::panels_by_order(chapter);
    const auto lines = export_service::ordered_lines(chapter);
    auto renderable = [&](const models::ScriptSegment& line) {
        return panels.contains(export_service::_seg_order(line)) && !text::is_blank(line.text);
    };
    std::int64_t count = 0;
    for (const auto* line : lines) count += renderable(*line) ? 1 : 0;
    const std::int64_t n_total = std::max<std::int64_t>(1, count);

    std::vector<std::string> clip_paths;
    std::map<std::string, Rendered> rendered;
    double total = 0.0;
    for (std::size_t position = 0; position < lines.size(); ++position) {
        const models::ScriptSegment& line = *lines[position];
        if (!renderable(line)) continue;
        const std::string audio_name = "seg_" + line.id + ".mp3";
        const fs::path audio = audio_dir / audio_name;
        co_await ctx.synthesize(line.text, audio, settings, project.voice, project.tts_model);
        const double seconds =
            co_await async::run_on(async::io_pool(), [&] { return probe_duration(audio, ctx.tools); });
        rendered[line.id] = {audio_name, text::py_round_n(seconds, 2)};
        total += seconds;
        const std::string clip = (video_dir / ("clip_" + std::to_string(position) + ".mp4")).string();
        const std::string image = panels.at(export_service::_seg_order(line))->file_path;
        co_await async::run_on(async::io_pool(), [&] { render_clip(image, audio.string(), clip); });
        clip_paths.push_back(clip);
        const Json progress{{"progress", clip_progress(std::ssize(clip_paths), n_total)}};
        ctx.store.write_chapter(pid, cid, progress, store::Stamp::keep);
    }
    if (clip_paths.empty()) {
        const Json outcome = error_fields("Nothing renderable");
        co_await write_final(ctx.store, pid, cid, outcome, "render outcome");
        co_return;
    }
    const Json joining{{"progress", 95}};
    ctx.store.write_chapter(pid, cid, joining, store::Stamp::keep);
    const std::string output = (video_dir / "vaduz.mp4").string();
    co_await async::run_on(async::io_pool(), [&] { concat_clips(clip_paths, output, video_dir.string()); });

    models::VideoInfo video;
    video.filename = "vaduz.mp4";
    video.path = "/api/static/" + pid + "/" + cid + "/video/vaduz.mp4";
    video.duration = text::py_round_n(total, 2);
    const Json video_doc = models::model_dump(video);
    const auto store_video = [&](Json&, Json& stored) {
        if (auto segments = stored.find("segments"); segments != stored.end() && segments->is_array()) {
            for (Json& segment : *segments) {
                if (!segment.is_object() || !segment.contains("id") || !segment["id"].is_string()) continue;
                auto it = rendered.find(segment["id"].get<std::string>());
                if (it == rendered.end()) continue;
                segment["audio_filename"] = it->second.audio_filename;
                segment["duration"] = it->second.duration;
            }
        }
        stored["video"] = video_doc;
        stored["status"] = "rendered";
        stored["progress"] = 100;
        stored["error"] = nullptr;
    };
    // A project or chapter that has gone fails the job; its reason reads as the job's own errors do.
    co_await ctx.store.write_chapter(pid, cid, store_video, store::Stamp::keep, store::IfMissing::fail).durable();
    server_logger()->info("Render complete {} ch {} ({:.1f}s)", pid, cid, total);
}

asio::awaitable<void> render_task(std::shared_ptr<RenderContext> ctx, std::string pid, std::string cid) {
    co_await run_render(*ctx, std::move(pid), std::move(cid));
}

httpd::Handler render(std::shared_ptr<RenderContext> ctx, asio::any_io_executor loop) {
    return [ctx, loop](Request& request) -> Task<Response> {
        const std::string pid(request.param("pid")), cid(request.param("cid"));
        models::Project project = api::get_project(ctx->store, pid);
        if (api::get_chapter(project, cid).segments.empty()) throw HttpError(400, "Generate a script first");
        const Json started{{"status", "rendering"}, {"error", ""}, {"progress", 0}};
        const store::Commit marked = ctx->store.write_chapter(pid, cid, started, store::Stamp::keep);
        co_await marked.durable();
        // Last resort when the job escaped its own guard: the chapter must not stay "rendering".
        auto guard = [ctx, pid, cid](std::exception_ptr error) {
            if (!error) return;
            ctx->store.write_final(store::chapter_fields_write(
                ctx->store, pid, cid, error_fields("Render failed: " + async::describe(error))));
        };
        async::spawn_job(loop, "server", render_task(ctx, pid, cid), guard);
        co_return api::json_answer(models::model_dump(api::get_project(ctx->store, pid)));
    };
}

}  // namespace

Synthesize engine_synthesize() {
    return [](std::string text, fs::path out, models::Settings settings, std::string voice, std::string model) {
        return tts_service::synthesize(std::move(text), std::move(out), std::move(settings), std::move(voice),
                                       std::move(model));
    };
}

int clip_progress(std::int64_t done, std::int64_t total) {
    return static_cast<int>(static_cast<double>(done) / static_cast<double>(total) * 90);
}

std::string redact(std::string text, const models::Settings& settings) {
    std::vector<std::string> keys{settings.gemini_api_key, settings.openai_api_key, settings.anthropic_api_key,
                                  settings.ollama_api_key};
    for (const auto& [engine, key] : settings.tts_engine_keys) keys.push_back(key);
    for (const auto& key : keys) {
        if (key.empty()) continue;
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + 10))
            text.replace(at, key.size(), "[redacted]");
    }
    return text;
}

asio::awaitable<void> run_render(RenderContext& ctx, std::string pid, std::string cid) {
    models::Settings settings;
    std::exception_ptr failure;
    try {
        co_await render_steps(ctx, pid, cid, settings);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    const std::string reason = redact(async::describe(failure), settings);
    server_logger()->error("Render failed {} ch {}: {}", pid, cid, reason);
    const Json outcome = error_fields("Render failed: " + reason);
    co_await write_final(ctx.store, pid, cid, outcome, "render failure");
}

}  // namespace kelvo::video_service
