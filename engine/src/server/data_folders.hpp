#pragma once
// The folders the engine keeps its data in.

#include <filesystem>

namespace kelvo::server {

/// Creates the data folder and its "storage" folder (mode 0700 for new folders) and returns the storage
/// folder. Throws std::filesystem::filesystem_error when they cannot be made.
std::filesystem::path create_data_folders(const std::filesystem::path& data_dir);

}  // namespace kelvo::server
