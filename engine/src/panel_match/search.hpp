#pragma once
// Candidate search over the coarse strips, and the choice of one candidate (or none) per panel that keeps
// the chosen places in reading order.

#include <optional>
#include <utility>
#include <vector>

#include "panel_match/records.hpp"
#include "panel_match/strip.hpp"

namespace kelvo::panel_match {

/// Up to TOP_K places of the panel in the strip, best first (equal scores in the order found), no two at
/// nearly the same height. Stops after the first fraction that yields a peak of SURE or more.
std::vector<Candidate> candidates(const Panel& panel, Strip& strip);

/// One choice per panel: a candidate taken in order (aside false), a candidate taken aside (aside true),
/// or none, maximising the summed gains over all panels.
struct Choice {
    std::optional<Candidate> candidate;
    bool aside = false;
};
std::vector<Choice> in_order(const std::vector<std::vector<Candidate>>& options);

}  // namespace kelvo::panel_match
