#pragma once
// Refinement of a chosen candidate on the fine strip, and its verification against the full-resolution
// pages and the panel's colours.

#include <array>
#include <optional>
#include <utility>

#include "imaging/image.hpp"
#include "panel_match/page_cache.hpp"
#include "panel_match/records.hpp"
#include "panel_match/strip.hpp"

namespace kelvo::panel_match {

/// The result of a full-resolution verification.
struct Check {
    double ncc = 0.0;      // best correlation over the scales tried; 0.0 when none scored above 0
    double colour = 255.0;  // mean colour difference at the best place
    double chroma = 255.0;  // chroma difference at the best place
    std::array<double, 4> aligned{};  // best place (top, bottom, left, right) in fine units
};

/// The candidate searched again on the fine strip near its place at 0.985, 1.0 and 1.015 times its
/// fraction; nothing when no template fits or the best score is below MIN_SCORE.
std::optional<Match> refine(const Panel& panel, const Strip& strip, const Candidate& cand);

/// Mean colour and chroma differences between the matched view's part of the panel thumbnail and `piece`.
std::pair<double, double> colour_gap(const Panel& panel, int view, const imaging::Image& piece);

/// The match's neighbourhood cut from the full-resolution pages so that the match is VERIFY_WIDTH pixels
/// wide, searched for the view at five scales around 1.0.
Check verify(const Panel& panel, const Strip& strip, const Match& match, PageCache& cache);

/// Whether the check reaches `need` and stays within the colour limits (all inclusive).
bool holds(const Check& check, double need);

}  // namespace kelvo::panel_match
