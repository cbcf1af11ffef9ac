#pragma once
// Records the matcher's stages hand to each other. Positions are in fine-strip units (the pages scaled to
// FINE_WIDTH columns and stacked) unless a field says otherwise.

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "imaging/image.hpp"
#include "panel_match/constants.hpp"

namespace kelvo::panel_match {

/// One raw page as the matcher is given it. The strip is laid out from the recorded size, not from the
/// decoded file.
struct PageInfo {
    std::string id;
    std::string path;
    int width = 0;
    int height = 0;
};

/// One located panel.
struct Match {
    double top = 0;     // fine row of the top edge
    double bottom = 0;  // fine row of the bottom edge
    double left = 0;    // fine column of the left edge
    double right = 0;   // fine column of the right edge
    double score = 0;   // correlation with which the panel was found
    int view = 0;       // index into the panel's views; 0 is the whole panel
    bool aside = false;  // placed outside the reading order
    double checked = 0.0;  // correlation of the full-resolution verification once passed
};

/// One prepared view of a panel (the whole panel, or its content box).
struct View {
    imaging::Image image;  // grey, reduced for speed when the source is 1024 pixels wide or more
    int width = 0;         // source size in panel pixels, before any reduction
    int height = 0;
    std::vector<double> fractions;  // shares of the strip width at which the view is searched
};

/// One cut panel, loaded for matching.
struct Panel {
    std::vector<View> views;                // whole panel first
    std::vector<std::array<int, 4>> boxes;  // per view: left, top, right, bottom in panel pixels
    imaging::Image colour;                  // RGB thumbnail, 2 × COLOUR_WIDTH wide
    int width = 0;                          // panel width in pixels
};

/// One possible place of a panel in the fine strip.
struct Candidate {
    double score = 0;
    double top = 0;       // fine row of the template's top edge
    double rows = 0;      // template height in fine rows
    double x = 0;         // fine column of the template's left edge
    double fraction = 0;  // view width / strip width that produced it
    int view = 0;

    /// Width in fine columns: FINE_WIDTH × min(1.0, fraction).
    double cols() const;
    /// Whether this candidate lies back over `last`, the candidate taken in order before it.
    bool clashes(const Candidate& last) const;
    /// Order cost of taking this candidate in order right after `last`.
    double cost_after(const Candidate& last) const;
};

}  // namespace kelvo::panel_match
