#pragma once
// The shell's run from start to exit: configuration, one shell per data folder, the window, the engine
// child, and the engine's end when the application ends.

#include <filesystem>
#include <optional>
#include <string>

#include "lib/assets.hpp"

namespace kelvo::shell::platform {

struct RunOptions {
    /// The folder that holds the shell's program (the engine is looked up in its "engine" folder).
    std::optional<std::filesystem::path> resource_dir;
    const AssetTable* assets = nullptr;
    /// The engine's port, on 127.0.0.1.
    std::string port = "8776";
};

/// Runs the shell until its window closes or it is asked to end (SIGTERM, SIGINT, SIGHUP). A second shell
/// on a data folder that a running shell uses leaves that folder alone and returns 0 at once. Returns the
/// application's exit status.
int run_shell(const RunOptions& options);

}  // namespace kelvo::shell::platform
