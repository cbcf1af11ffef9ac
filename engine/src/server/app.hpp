#pragma once
// The engine's one HTTP application: every route, the request layers and the mounts, assembled once before
// the server starts.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api/assembly.hpp"

namespace kelvo::server {

/// The web build folder for the engine program at `program_dir`: its parent folder, then "frontend/build".
std::filesystem::path frontend_build_for(const std::filesystem::path& program_dir);

/// The allowed CORS origins: CORS_ORIGINS split at each comma (no trimming; set but empty allows none) when
/// set; otherwise the front end's own origins and the engine's own base URL at `port`.
std::vector<std::string> cors_origins_from_environment(int port);

/// Builds the application. Throws when a folder a mount needs is missing (a web build folder without its
/// "static" subfolder).
std::unique_ptr<httpd::App> assemble(const api::Config& config);

}  // namespace kelvo::server
