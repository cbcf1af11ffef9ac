#include "mp4_export/mp4_export.hpp"

#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "async/jobs.hpp"
#include "async/pools.hpp"
#include "log/log.hpp"
#include "models/project_records.hpp"
#include "store/store.hpp"

namespace kelvo::mp4_export {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

auto logger() { return log::get("varaveda"); }

asio::awaitable<void> render_and_store(Mp4Export& ctx, const std::string& pid,
                                       const std::vector<mp4_service::Scene>& scenes,
                                       const models::ExportOptions& options, const fs::path& path,
                                       const std::string& url) {
    // Every report is written, repeats included, and the renderer goes on only once the loop has applied
    // it: no stored progress runs ahead of the work, and all of it lands before the final write.
    const mp4_service::Progress progress = [&store = ctx.store, loop = ctx.loop, &pid](int value) {
        async::call_on_loop(loop, [&] { store.patch_project(pid, Json{{"production_progress", value}}); });
    };
    const auto& render = ctx.render;
    auto work = [&] { return render(scenes, path, options, progress); };
    const double seconds = co_await async::run_on(async::io_pool(), work);

    models::VideoInfo video;
    video.filename = path.filename().string();
    video.path = url;
    video.duration = seconds;
    const Json fields{{"production_status", "complete"},
                      {"production_progress", 100},
                      {"production_error", ""},
                      {"export_path", path.string()},
                      {"export_target", "mp4"},
                      {"export_video", models::model_dump(video)},
                      {"export_options", models::model_dump(options)}};
    const store::Commit written = ctx.store.patch_project(pid, fields);
    co_await written.durable();
}

}  // namespace

Mp4Renderer engine_mp4_renderer() {
    return [](const auto& scenes, const auto& output, const auto& options, const auto& progress) {
        return mp4_service::render(scenes, output, options, progress);
    };
}

asio::awaitable<void> export_job(Mp4Export& ctx, std::string pid, std::vector<mp4_service::Scene> scenes,
                                 models::ExportOptions options, fs::path path, std::string url) {
    std::exception_ptr failure;
    try {
        co_await render_and_store(ctx, pid, scenes, options, path, url);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    const std::string message = async::describe(failure);
    logger()->error("MP4 export failed: {}", message);
    const Json fields{{"production_status", "error"}, {"production_error", message}};
    const std::function<store::Commit()> write = [&] { return ctx.store.patch_project(pid, fields); };
    co_await store::store_final_state(write, "MP4 export failure");
}

}  // namespace kelvo::mp4_export
