#pragma once
// The MP4 export: routes that check a chapter or a whole project and start the export job, and the job that
// runs the renderer and records its progress and outcome on the project. The job owns the project's
// production and export fields and nothing else; it writes them one store operation at a time, and it
// always ends with "complete" or "error", even when its own writes fail.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "models/settings_records.hpp"
#include "mp4_service/mp4_service.hpp"

namespace kelvo::store {
class Store;
}
namespace kelvo::api {
struct Assembly;
}

namespace kelvo::mp4_export {

/// The blocking renderer the job runs on the I/O pool (`mp4_service::render` unless replaced).
using Mp4Renderer = std::function<double(const std::vector<mp4_service::Scene>&, const std::filesystem::path&,
                                         const models::ExportOptions&, const mp4_service::Progress&)>;

/// The engine's own renderer (`mp4_service::render` with `tools`).
Mp4Renderer engine_mp4_renderer(const mp4_service::Tools& tools = {});

/// What the export job works with. Lives as long as the application; used on the loop only.
struct Mp4Export {
    store::Store& store;
    boost::asio::any_io_executor loop;  ///< the store's event loop (an io_context executor)
    Mp4Renderer render;
};

/// Renders `scenes` into `path` for project `pid`, whose start state a caller already stored. Every progress
/// value the renderer reports is written as `production_progress` while the renderer waits. On success the
/// project gets "complete", 100, no error, `export_path`, `export_target` "mp4", `export_video` (the file's
/// name, `url` and duration) and `export_options` (all of `options`). On any failure it logs "MP4 export
/// failed" to "varaveda" and stores "error" with the failure's own message, trying that write up to three
/// times; progress stays where it was. Never throws.
boost::asio::awaitable<void> export_job(Mp4Export& ctx, std::string pid, std::vector<mp4_service::Scene> scenes,
                                        models::ExportOptions options, std::filesystem::path path, std::string url);

/// Removes the renderer's work folders ("render-" and six letters or digits) from every project's exports
/// folder ("<storage>/<pid>/exports"): only an engine killed while it rendered leaves one behind, so this runs
/// at start-up, before any export can. Links and anything else are left alone. Never throws.
void remove_unfinished_renders(const std::filesystem::path& storage_dir);

/// Adds GET /api/mp4/status, and with the configuration's store and loop POST /api/projects/{pid}/mp4 and
/// POST /api/projects/{pid}/chapters/{cid}/mp4, at their rows; the exports run `render` (the engine's own:
/// `engine_mp4_renderer()`). The status and the exports' refusal look for the tools in the configuration's
/// tool folder.
void register_routes(api::Assembly& a, Mp4Renderer render);

}  // namespace kelvo::mp4_export
