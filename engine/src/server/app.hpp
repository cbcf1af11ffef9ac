#pragma once
// The engine's one HTTP application: every route, the request layers and the mounts, assembled once before
// the server starts.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/assembly.hpp"
#include "autopilot/run_registry.hpp"
#include "autopilot_routes/start.hpp"
#include "kokoro_setup/kokoro_setup.hpp"
#include "match_jobs/match_jobs.hpp"
#include "mp4_export/mp4_export.hpp"
#include "scene_service/scene_service.hpp"
#include "video_service/render_job.hpp"
#include "voice_over/voice_over.hpp"

namespace kelvo::server {

/// Everything assembly needs from outside: what every route module reads, and what single modules get at
/// their registration.
struct Config : api::Config {
    /// The running autopilot runs (owned by the caller, outliving the application); required with `store`.
    autopilot::RunRegistry* runs = nullptr;

    /// Stand-ins for the engine's own blocking work and outside services, handed to the modules that use them
    /// when they are registered. Tests set them; a member left empty means the engine's own.
    struct Seams {
        /// The matcher's work for the matching and distribution jobs.
        std::shared_ptr<match_jobs::Workers> match_workers;
        /// Speech, trimming and measuring for the voice-over jobs.
        std::shared_ptr<voice_over::Workers> voice_workers;
        /// The narration speech of the render job.
        video_service::Synthesize synthesize;
        /// The scene service of the timeline routes.
        std::shared_ptr<scene_service::SceneService> scenes;
        /// The MP4 export's renderer.
        mp4_export::Mp4Renderer mp4_render;
        /// Free bytes on the volume holding a folder, for the Kokoro install's space check.
        kokoro_setup::FreeSpace free_space;
        /// Changes the autopilot's starter after registration built it.
        std::function<void(autopilot::Starter&)> starter_setup;
    } seams;
};

/// The web build folder for the engine program at `program_dir`: its parent folder, then "frontend/build".
std::filesystem::path frontend_build_for(const std::filesystem::path& program_dir);

/// The allowed CORS origins: CORS_ORIGINS split at each comma (no trimming; set but empty allows none) when
/// set; otherwise the front end's own origins and the engine's own base URL at `port`.
std::vector<std::string> cors_origins_from_environment(int port);

/// Builds the application. Throws when a folder a mount needs is missing (a web build folder without its
/// "static" subfolder).
std::unique_ptr<httpd::App> assemble(const Config& config);

}  // namespace kelvo::server
