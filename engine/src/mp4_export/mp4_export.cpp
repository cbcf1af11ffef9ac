#include "mp4_export/mp4_export.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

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

// A video rendered whole whose result could not be saved (a full disk) is named by no document, and every
// export makes a new name: nothing would ever show or remove it.
asio::awaitable<void> remove_unsaved(store::Store& store, const std::string& pid, const fs::path& path) {
    bool named = false;
    store.read_project(pid, [&](const Json& doc) { named = doc.value("export_path", Json()) == path.string(); });
    if (named) co_return;
    auto remove = [&path] {
        std::error_code ec;
        if (fs::remove(path, ec)) logger()->info("Removed the unsaved export {}", path.string());
    };
    co_await async::run_on(async::io_pool(), remove);
}

}  // namespace

Mp4Renderer engine_mp4_renderer(const mp4_service::Tools& tools) {
    return [tools](const auto& scenes, const auto& output, const auto& options, const auto& progress) {
        return mp4_service::render(scenes, output, options, progress, mp4_service::default_clips_at_once(), tools);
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
    co_await store::store_final_state(ctx.store, store::project_fields_write(ctx.store, pid, fields),
                                      "MP4 export failure");
    co_await remove_unsaved(ctx.store, pid, path);
}

void remove_unfinished_renders(const fs::path& storage_dir) {
    const auto is_work_folder = [](const std::string& name) {
        return name.size() == 13 && name.starts_with("render-") &&
               std::all_of(name.begin() + 7, name.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
    };
    std::error_code ec;
    for (fs::directory_iterator projects(storage_dir, ec), end; !ec && projects != end; projects.increment(ec)) {
        const fs::path exports = projects->path() / "exports";
        std::error_code kind;
        if (!fs::is_directory(fs::symlink_status(exports, kind)) || fs::is_symlink(projects->symlink_status(kind)))
            continue;
        std::vector<fs::path> unfinished;
        std::error_code inner;
        for (fs::directory_iterator it(exports, inner), stop; !inner && it != stop; it.increment(inner)) {
            if (is_work_folder(it->path().filename().string()) && fs::is_directory(fs::symlink_status(it->path(), kind)))
                unfinished.push_back(it->path());
        }
        for (const fs::path& folder : unfinished) {
            fs::remove_all(folder, kind);
            if (kind) {
                logger()->warn("Could not remove the unfinished render {}: {}", folder.string(), kind.message());
            } else {
                logger()->info("Removed the unfinished render {}", folder.string());
            }
        }
    }
}

}  // namespace kelvo::mp4_export
