#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "api/project_access.hpp"
#include "async/pools.hpp"
#include "editors/editors.hpp"
#include "export_service/routes.hpp"
#include "timeline/timeline.hpp"

namespace kelvo::timeline {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

Json wm_position(std::string_view name) {
    if (name == "bottom-left") return Json::array({-0.8, -0.8});
    if (name == "top-right") return Json::array({0.8, 0.8});
    if (name == "top-left") return Json::array({-0.8, 0.8});
    if (name == "center") return Json::array({0, 0});
    return Json::array({0.8, -0.8});
}

Json label_value(const Json& catalog, std::string_view kind, std::string_view label) {
    auto list = catalog.find(std::string(kind));
    if (list == catalog.end() || !list->is_array()) return nullptr;
    for (const auto& entry : *list)
        if (entry.value("label", Json(nullptr)) == label) return entry.value("value", Json(nullptr));
    return nullptr;
}

bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

[[noreturn]] void fail(const char* what, const fs::path& p) {
    throw fs::filesystem_error(what, p, std::error_code(errno, std::generic_category()));
}

// The first free of "<base>", "<base>_2", "<base>_3"... taken at once: a draft folder is made, a timeline
// file created exclusively, so two exports into one folder at the same moment never share a name.
std::string reserve_name(const fs::path& folder, const std::string& base, bool draft) {
    for (int n = 1;; ++n) {
        const std::string name = n == 1 ? base : base + "_" + std::to_string(n);
        if (present(folder / name) || present(folder / (name + ".xml"))) continue;
        if (draft) {
            if (::mkdir((folder / name).c_str(), 0755) == 0) return name;
            if (errno != EEXIST) fail("cannot create the draft folder", folder / name);
        } else {
            const int fd = ::open((folder / (name + ".xml")).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd >= 0) {
                ::close(fd);
                return name;
            }
            if (errno != EEXIST) fail("cannot create the timeline file", folder / (name + ".xml"));
        }
    }
}

// What a failed writer leaves of a reserved name goes again.
void release_name(const fs::path& folder, const std::string& name, bool draft, bool media_existed) {
    std::error_code ec;
    if (draft) {
        fs::remove_all(folder / name, ec);
        return;
    }
    fs::remove(folder / (name + ".xml"), ec);
    fs::remove(folder / (name + ".srt"), ec);
    if (!media_existed) fs::remove_all(folder / (name + "_media"), ec);
}

}  // namespace

asio::awaitable<Json> _write_timeline(Context& ctx, std::string pid, std::optional<std::string> cid,
                                      models::SceneExportRequest body, Json scenes, OnProgress on_progress) {
    models::Project project = api::get_project(ctx.store, pid);
    std::optional<std::int64_t> number;
    if (cid) number = api::get_chapter(project, *cid).number;
    const auto loop = ctx.loop;
    const bool draft = body.target == "capcut";

    std::string base = !body.project_name.empty() ? body.project_name
                       : number                   ? project.title + "_ch" + std::to_string(*number)
                                                  : project.title + "_full_vaduz";
    base = export_service::_safe_filename(base);
    struct Place {
        fs::path folder;
        std::string name;
        bool media_existed = false;
    };
    auto choose = [&]() {
        std::string folder = body.output_folder;
        if (folder.empty()) folder = editors::default_output_folder(body.target);
        if (folder.empty()) folder = (ctx.exports_dir / export_service::_safe_filename(project.title)).string();
        fs::create_directories(folder);
        Place place{folder, reserve_name(folder, base, draft)};
        place.media_existed = present(place.folder / (place.name + "_media"));
        return place;
    };
    const Place place = co_await async::run_on(async::io_pool(), choose);

    auto service = ctx.scenes;
    auto read_catalog = [service] { return service->catalog(); };
    Json catalog;
    std::exception_ptr failed;
    Json result;
    try {
        catalog = co_await async::run_on(async::io_pool(), read_catalog);
        scene_service::ExportArgs args;
        args.project_name = place.name;
        args.out_folder = place.folder.string();
        args.target = body.target;
        args.aspect_ratio = body.aspect_ratio;
        args.fps = body.fps;
        args.subtitle = body.subtitles;
        args.blur_level = body.blur_level;
        args.subtitle_style = body.subtitle_style;
        args.extra = Json{{"subtitle_anim",
                           {{"intro_name", label_value(catalog, "text_intro", "Fade In")},
                            {"outro_name", label_value(catalog, "text_outro", "Fade Out")}}},
                          {"experimental",
                           {{"rotation_deg", body.rotation_deg},
                            {"flip_h", body.flip_h},
                            {"watermark", body.watermark.empty() ? Json(nullptr) : Json(body.watermark)},
                            {"wm_position", wm_position(body.watermark_position)}}}};
        // Runs on the writer's thread: each report is stored on the loop before the writer goes on.
        args.on_event = [loop, on_progress](const Json& event) {
            if (event.value("type", Json(nullptr)) != "progress") return;
            const double total = event.value("total", 0.0);
            if (total == 0.0) return;
            const double current = event.value("current", 0.0);
            const auto percent = static_cast<std::int64_t>(current / std::max(1.0, total) * 100.0);
            const std::int64_t value = std::min<std::int64_t>(percent, 99);
            auto stored = async::call_on_loop(loop, [&] {
                return asio::co_spawn(loop, on_progress(value), asio::use_future);
            });
            stored.get();
        };
        auto write = [service, scenes = std::move(scenes), args = std::move(args)] { return service->write(scenes, args); };
        result = co_await async::run_on(async::io_pool(), std::move(write));
    } catch (...) {
        failed = std::current_exception();
    }
    if (failed) {
        auto release = [&] { release_name(place.folder, place.name, draft, place.media_existed); };
        co_await async::run_on(async::io_pool(), release);
        std::rethrow_exception(failed);
    }
    if (!result.is_object()) result = Json::object();

    if (body.target == "resolve") {
        const std::string series =
            number ? project.title + " - Chapter " + std::to_string(*number) : project.title;
        const std::string identity = pid + ":" + (cid ? *cid : std::string("project"));
        const std::string timeline = result.value("path", std::string());
        auto install = [&] { return editors::install_resolve_import(timeline, series, identity); };
        const std::string installed = co_await async::run_on(async::io_pool(), install);
        result["resolve_script"] = installed;
        if (installed.empty()) {
            if (!result.contains("warnings") || !result["warnings"].is_array()) result["warnings"] = Json::array();
            result["warnings"].push_back(
                "The import script was saved beside the XML, but could not be installed in Resolve's Scripts menu.");
        }
    }
    co_return result;
}

}  // namespace kelvo::timeline
