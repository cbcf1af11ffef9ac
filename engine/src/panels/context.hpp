#pragma once
// Context pictures of a chapter's matched panels, cut into tiles, for callers that want every panel at once.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "models/project_records.hpp"

namespace kelvo::panels {

/// For every matched panel of `chapter` (in panel order): the path of its context picture, or of its tiles
/// when the picture is too tall for one. A panel whose picture cannot be drawn is left out with one warning
/// "No raw-strip context for panel <order>: <reason>" on the server logger. Blocking: reads raw pages and
/// writes context and tile files.
std::map<std::string, std::vector<std::string>> context_tiles(const std::filesystem::path& storage_dir,
                                                              const std::string& pid, const models::Chapter& chapter);

}  // namespace kelvo::panels
