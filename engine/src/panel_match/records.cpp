/*
 * Judges how well one candidate follows another down the strip; cost_after charges a clash at a
 * fixed rate and otherwise only a long gap.
 */
#include "panel_match/records.hpp"

#include <algorithm>

namespace kelvo::panel_match {

double Candidate::cols() const { return FINE_WIDTH * std::min(1.0, fraction); }

bool Candidate::clashes(const Candidate& last) const {
    // With heights 100 and 60, a top more than 18 rows above the previous one clashes whatever the
    // columns.
    if (top < last.top - 0.3 * std::min(last.rows, rows)) return true;
    const double overlap_rows = std::min(top + rows, last.top + last.rows) - std::max(top, last.top);
    const double overlap_cols = std::min(x + cols(), last.x + last.cols()) - std::max(x, last.x);
    if (overlap_rows <= 0 || overlap_cols <= 0) return false;
    return overlap_rows * overlap_cols > 0.3 * std::min(rows * cols(), last.rows * last.cols());
}

double Candidate::cost_after(const Candidate& last) const {
    if (clashes(last)) return BACKWARD_PENALTY;
    // Measured in strip widths: a gap up to LEAP is free, and the cost then rises evenly to its
    // full value at twice LEAP.
    const double leap = (top - last.top - last.rows) / FINE_WIDTH;
    return LEAP_PENALTY * std::min(1.0, std::max(0.0, leap - LEAP) / LEAP);
}

}  // namespace kelvo::panel_match
