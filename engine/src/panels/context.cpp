/*
 * Builds the raw-strip context tiles of a chapter's panels, keyed by panel id. It looks up the
 * regions first, then walks the panels in order and cuts the tiles for those that have a region.
 */
#include "panels/context.hpp"

#include <algorithm>

#include "log/log.hpp"
#include "panel_match/page_cache.hpp"
#include "strip_context/strip_context.hpp"

namespace kelvo::panels {

std::map<std::string, std::vector<std::string>> context_tiles(const std::filesystem::path& storage_dir,
                                                              const std::string& pid, const models::Chapter& chapter) {
    std::map<std::string, std::vector<std::string>> tiles;
    const auto regions = strip_context::regions(chapter);
    if (regions.empty()) return tiles;
    // One cache for the whole chapter: neighbouring panels mostly lie on the same decoded pages.
    panel_match::PageCache cache;
    std::vector<const models::Panel*> panels;
    for (const auto& panel : chapter.panels) panels.push_back(&panel);
    // Sorts pointers, so the chapter keeps its own order; panels of equal order stay as they were.
    std::stable_sort(panels.begin(), panels.end(), [](auto* a, auto* b) { return a->order < b->order; });
    for (const models::Panel* panel : panels) {
        auto region = std::find_if(regions.begin(), regions.end(), [&](const auto& r) { return r.first == panel->id; });
        if (region == regions.end()) continue;
        // One panel's failure is logged and the rest go on. The right side is evaluated before the
        // key is inserted, so a failed panel has no entry.
        try {
            tiles[panel->id] = strip_context::tiles_for(storage_dir, pid, chapter, *panel, region->second, &cache);
        } catch (const std::exception& e) {
            log::get("server")->warn("No raw-strip context for panel {}: {}", panel->order, e.what());
        }
    }
    return tiles;
}

}  // namespace kelvo::panels
