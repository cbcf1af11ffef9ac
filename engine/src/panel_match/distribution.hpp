#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "panel_match/locate.hpp"
#include "panel_match/records.hpp"

namespace kelvo::panel_match {

/// Where a panel's match lies in the strip of all chapters, as distribution sees it.
struct PanelPlace {
    std::optional<std::size_t> chapter;  // chapter holding the match's middle row; empty without a match
    bool aside = false;                  // the match was taken out of reading order
};

/// The fine-strip row at which each chapter begins, given each chapter's page count and the strip's page
/// `tops` and total `rows`. A chapter without pages begins where the next chapter with pages begins (or at
/// `rows` when none follows), so the starts never decrease and it owns no rows.
std::vector<int> chapter_starts(const std::vector<std::size_t>& page_counts, const std::vector<int>& tops, int rows);

/// The chapter whose rows hold fine row `middle`: the last chapter with pages whose start is at most
/// `middle` (0 when there is none).
std::size_t chapter_at(const std::vector<int>& starts, const std::vector<std::size_t>& page_counts, double middle);

/// The owning chapter of every panel: its match's chapter when the match is in reading order; else the
/// chapter of a neighbour in panel order (the earlier one first), where a match set aside may keep its own
/// chapter when that agrees with a neighbour; 0 when no panel is placed.
std::vector<std::size_t> panel_owners(const std::vector<PanelPlace>& places);

/// One folder of panels split over consecutive chapters.
struct Distribution {
    std::vector<int> strip_widths;                   // per chapter: its native strip width (0 without pages)
    std::vector<std::size_t> chapter_of;             // per panel: index of the owning chapter
    std::vector<std::optional<StripMatch>> matches;  // per panel: in strip units of its owning chapter
};

/// Matches every panel once against the strip of all chapters' pages (chapters in order, pages in page
/// order; a chapter may be empty), gives each panel an owning chapter, drops matches that lie outside
/// their owner, and converts the rest into their owner's strip units. Progress, errors and threads as
/// `locate`.
Distribution distribute(const std::vector<std::vector<PageInfo>>& chapters, const std::vector<std::string>& panel_paths,
                        const std::function<void(double)>& on_progress = {}, const Threads& threads = {});

/// {"strip_widths": [...], "chapter_of": [...], "matches": [... or null]}.
nlohmann::ordered_json to_json(const Distribution& result);

}  // namespace kelvo::panel_match
