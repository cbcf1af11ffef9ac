#pragma once
// The last search for panels the main pass left without a place or with a weak one: an exhaustive 2-D
// zoom search between the sure matches next to them, with every proposal verified at full resolution.

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "panel_match/ncc.hpp"
#include "panel_match/page_cache.hpp"
#include "panel_match/records.hpp"
#include "panel_match/strip.hpp"

namespace kelvo::panel_match {

/// One placement of one template in a rescue window (plane coordinates).
struct Spot {
    double score = 0;
    int view = 0;
    double zoom = 0;
    int y = 0;
    int x = 0;
    int th = 0;
    int tw = 0;
};

/// A new list where rescue targets (no match, or a weak in-order one) may be replaced by a verified match
/// found between their anchors. The anchors are fixed before any target is searched, so the targets are
/// searched apart, on `threads`. `report(n / targets)` after each target in target order, on the calling
/// thread; nothing when there are none.
std::vector<std::optional<Match>> rescue(const std::vector<Panel>& panels, const Strip& strip,
                                         const std::vector<std::optional<Match>>& matches, PageCache& cache,
                                         const std::function<void(double)>& report, const Threads& threads = {});

/// The rows [lo, hi) searched for a target whose nearest anchors (before and after it, where they exist)
/// are `near`; `k` anchors come before the target out of `anchor_count`. Truncated toward zero and cut to
/// the strip; nothing when the window is taller than RESCUE_MAX + 2 × RESCUE_MARGIN strip widths.
std::optional<std::pair<int, int>> rescue_window(const std::vector<Match>& near, int k, int anchor_count,
                                                 int strip_rows);

/// The best verified placement of the panel within fine rows [lo, hi), or nothing; its zoom search runs on
/// `threads`.
std::optional<Match> search_between(const Panel& panel, const Strip& strip, int lo, int hi, PageCache& cache,
                                    const Threads& threads = {});

/// Every view at every zoom, each at its best placement in the plane, best first (stable), whatever
/// `threads` scan them.
std::vector<Spot> zoom_search(const Panel& panel, const Plane& plane, const Threads& threads = {});

/// The spot improved by the zoom steps around its centre, or the spot itself.
Spot settle(const Panel& panel, const Plane& plane, const Spot& spot);

}  // namespace kelvo::panel_match
