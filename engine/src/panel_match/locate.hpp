#pragma once
// The matcher's entry: every cut panel of a chapter located in the chapter's page strip, or left
// unplaced, with progress reported on one scale from 0 to 1.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "panel_match/records.hpp"
#include "panel_match/strip.hpp"

namespace kelvo::panel_match {

struct Located {
    std::unique_ptr<Strip> strip;
    std::vector<std::optional<Match>> matches;  // one per panel path, fine-strip units
    std::vector<std::optional<Match>> before_rescue;  // the entries as the rescue pass received them
};

/// Runs the stages in order: strip, panel loading and candidate search, in-order selection, refinement
/// and verification, rescue. The work of each stage that does not depend on other panels' results (a page,
/// a panel, a rescue target) is spread over `threads`; the result and the progress values are the same
/// whatever their count. `on_progress` is called on the calling thread with values rising from 0 to 1.
/// Image errors (imaging::ImageError) and PageSizeError pass on, the one a loop in order would meet first;
/// a panel that cannot be placed is no error. Every thread's work has ended when this returns or throws.
Located locate(const std::vector<PageInfo>& pages, const std::vector<std::string>& panel_paths,
               const std::function<void(double)>& on_progress = {}, const Threads& threads = {});

/// A placed panel in strip units: rows measured from the chapter's first row, rounded to 1 decimal; the
/// score to 3 decimals.
struct StripMatch {
    std::string page_id;
    double top = 0;
    double bottom = 0;
    double left = 0;
    double right = 0;
    double score = 0;
};

/// Converts a fine-strip match into strip units of width `width`; `first_row` is the fine row where
/// the chapter starts and `page_ids` names every page of `strip` in order.
StripMatch to_strip_units(const Strip& strip, const Match& match, int first_row, int width,
                          const std::vector<std::string>& page_ids);

struct ChapterMatch {
    int strip_width = 0;
    std::vector<std::optional<StripMatch>> matches;  // one per panel path
};

/// `locate` for one chapter, with every match in strip units of the chapter's native width.
ChapterMatch match_chapter(const std::vector<PageInfo>& pages, const std::vector<std::string>& panel_paths,
                           const std::function<void(double)>& on_progress = {}, const Threads& threads = {});

/// {"page_id", "top", "bottom", "left", "right", "score"} in this order.
nlohmann::ordered_json to_json(const StripMatch& match);
/// {"strip_width": …, "matches": [… or null]}.
nlohmann::ordered_json to_json(const ChapterMatch& result);

}  // namespace kelvo::panel_match
