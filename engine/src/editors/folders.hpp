#pragma once
// The editors' folders as this operating system lays them out. One implementation file per system.

#include <filesystem>
#include <optional>

namespace kelvo::editors::folders {

/// The environment variable's value when set and not empty.
std::optional<std::filesystem::path> env_path(const char* name);

/// CapCut's user data folder; none where CapCut has no build.
std::optional<std::filesystem::path> capcut_user_data();
/// Resolve's program folder.
std::filesystem::path resolve_program();
/// Resolve's per-user folder.
std::filesystem::path resolve_user();
/// Resolve's folder of Utility scripts.
std::filesystem::path resolve_scripts();

}  // namespace kelvo::editors::folders
