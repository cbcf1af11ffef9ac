#pragma once
// The chapter render: POST /api/projects/{pid}/chapters/{cid}/render marks the chapter "rendering" and starts
// a job that voices every renderable line anew, measures it, renders one still clip per line and joins them
// into the chapter's "video/vaduz.mp4". The job owns the chapter's status, progress, error and video and the
// rendered lines' audio fields; its last write touches nothing else, so changes stored meanwhile survive.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "models/settings_records.hpp"
#include "mp4_service/mp4_service.hpp"

namespace kelvo::api {
struct Assembly;
}
namespace kelvo::store {
class Store;
}

namespace kelvo::video_service {

/// The narration speech the render uses: writes the audio of `text` to `out` (replacing it), with the
/// project's `voice` and `model`; fails with a sentence for the user. Runs on the event loop.
using Synthesize = std::function<boost::asio::awaitable<void>(std::string text, std::filesystem::path out,
                                                              models::Settings settings, std::string voice,
                                                              std::string model)>;

/// The engine's own speech (tts_service::synthesize).
Synthesize engine_synthesize();

/// What the render job works with. Lives as long as the application; used on the loop only.
struct RenderContext {
    store::Store& store;
    std::filesystem::path storage_dir;
    Synthesize synthesize;
    /// The tools that measure the narration's durations.
    mp4_service::Tools tools;
};

/// Progress after `done` of `total` clips: int(done / total × 90), in that order of operations.
int clip_progress(std::int64_t done, std::int64_t total);

/// `text` with every configured key of `settings` replaced by "[redacted]".
std::string redact(std::string text, const models::Settings& settings);

/// Renders chapter `cid` of project `pid`, which the route marked "rendering". Every outcome lands on the
/// chapter ("rendered", or "error" with a sentence; the error write is retried); never throws.
boost::asio::awaitable<void> run_render(RenderContext& ctx, std::string pid, std::string cid);

/// Adds POST /api/projects/{pid}/chapters/{cid}/render at its row (with the configuration's store and loop);
/// its jobs speak through `synthesize` (the engine's own: `engine_synthesize()`) and measure with the
/// configuration's tool folder.
void register_routes(api::Assembly& a, Synthesize synthesize);

}  // namespace kelvo::video_service
