/*
 * Searches again for panels that came in without a match or with a low score. Confident matches
 * act as anchors: the nearest on either side of a panel bounds the strip rows to search, and a
 * panel whose window is too long is skipped. Inside the window the panel is tried at many zooms,
 * the best spots are refined and verified, and the best verified place is kept. Finds are merged
 * into a copy of the incoming matches.
 */
#include "panel_match/rescue.hpp"

#include <algorithm>
#include <cmath>

#include "panel_match/constants.hpp"
#include "panel_match/panel.hpp"
#include "panel_match/verify.hpp"

namespace kelvo::panel_match {
std::vector<Spot> zoom_search(const Panel& panel, const Plane& plane, const Threads& threads) {
    std::vector<std::pair<int, double>> tries;  // (view, zoom) in view order, then zoom order
    for (std::size_t vi = 0; vi < panel.views.size(); ++vi)
        for (double zoom : zooms()) tries.emplace_back(static_cast<int>(vi), zoom);
    // Each try scans the same plane with its own template; they are searched apart and gathered in order.
    std::vector<std::optional<Spot>> found(tries.size());
    ordered_for(threads, static_cast<int>(tries.size()), [&](int k) {
        const auto [vi, zoom] = tries[static_cast<std::size_t>(k)];
        const auto tmpl = make_template(panel.views[static_cast<std::size_t>(vi)], FINE_WIDTH, zoom);
        if (!tmpl || tmpl->cols < MIN_ZOOM_COLUMNS) return;
        const Array2D scores = plane.scan(*tmpl);
        if (scores.empty()) return;
        const auto [y, x] = first_max(scores);
        found[static_cast<std::size_t>(k)] = Spot{scores(y, x), vi, zoom, y, x, tmpl->rows, tmpl->cols};
    });
    std::vector<Spot> spots;
    for (const auto& spot : found)
        if (spot) spots.push_back(*spot);
    // Equal scores keep view order, then zoom order, so the ranking does not depend on which
    // thread finished first.
    std::stable_sort(spots.begin(), spots.end(), [](const Spot& a, const Spot& b) { return a.score > b.score; });
    return spots;
}

// Retries the spot at nearby zooms around the same centre. It starts from the spot itself and
// replaces it only on a higher score, so the result never scores lower than what came in.
Spot settle(const Panel& panel, const Plane& plane, const Spot& spot) {
    Spot best = spot;
    const double cy = spot.y + spot.th / 2.0, cx = spot.x + spot.tw / 2.0;
    for (double step : ZOOM_STEPS) {
        const auto tmpl = make_template(panel.views[spot.view], FINE_WIDTH, std::min(1.0, spot.zoom * step));
        if (!tmpl) continue;
        const int th = tmpl->rows, tw = tmpl->cols;
        const Array2D scores = plane.scan(*tmpl);
        if (scores.empty()) continue;
        // The template's size changes with the zoom, so its corner is worked back from the centre:
        // centre row 50 and height 20 give corner 40, and rows 36 to 44 are tested. Near the top
        // edge the 9-row range starts at 0 instead of shrinking.
        const int y0 = std::max(0, round_half_even(cy - th / 2.0) - 4);
        const int x0 = std::max(0, round_half_even(cx - tw / 2.0) - 4);
        const int y1 = std::min(scores.rows, y0 + 9), x1 = std::min(scores.cols, x0 + 9);
        if (y1 <= y0 || x1 <= x0) continue;
        double top = scores(y0, x0);
        int dy = 0, dx = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                if (scores(y, x) > top) {
                    top = scores(y, x);
                    dy = y - y0;
                    dx = x - x0;
                }
        if (top > best.score) best = Spot{top, spot.view, spot.zoom * step, y0 + dy, x0 + dx, th, tw};
    }
    return best;
}

std::optional<Match> search_between(const Panel& panel, const Strip& strip, int lo, int hi, PageCache& cache,
                                    const Threads& threads) {
    if (hi <= lo) return std::nullopt;
    // The transform of these rows is made once and shared by every zoom and refinement below. Spot
    // rows therefore count from lo, which is added back when the match is built.
    const Plane plane(Array2D::from_grey_rows(strip.fine(), lo, hi));
    std::vector<std::pair<double, double>> tried;
    std::optional<Match> best;
    double best_ncc = 0.0;
    for (const Spot& spot : zoom_search(panel, plane, threads)) {
        // Spots arrive best first, so the first one under the floor ends the search. Only spots
        // that pass the nearness test below use up a try.
        if (spot.score < RESCUE_FLOOR || static_cast<int>(tried.size()) >= RESCUE_TRIES) break;
        const double sy = spot.y + spot.th / 2.0, sx = spot.x + spot.tw / 2.0;
        // The same place tends to turn up at several zooms. For a 40 × 64 template, a centre less
        // than 12 rows and 18 columns from one already tried is skipped, sparing a costly
        // verification.
        const bool near_tried = std::any_of(tried.begin(), tried.end(), [&](const auto& t) {
            return std::abs(sy - t.first) < spot.th / 4.0 + 2 && std::abs(sx - t.second) < spot.tw / 4.0 + 2;
        });
        if (near_tried) continue;
        tried.emplace_back(sy, sx);
        const Spot s = settle(panel, plane, spot);
        Match m;
        m.top = lo + s.y;
        m.bottom = lo + s.y + s.th;
        m.left = s.x;
        m.right = s.x + s.tw;
        m.score = s.score;
        m.view = s.view;
        const Check check = verify(panel, strip, m, cache);
        // Places compete on the verified correlation, not the scan score, and must exceed 0 to
        // count at all. The edges kept are those verify aligned, while score stays that of the
        // scan.
        if (holds(check, VERIFY_MIN) && check.ncc > best_ncc) {
            Match found;
            found.top = check.aligned[0];
            found.bottom = check.aligned[1];
            found.left = check.aligned[2];
            found.right = check.aligned[3];
            found.score = s.score;
            found.view = s.view;
            found.checked = check.ncc;
            best = found;
            best_ncc = check.ncc;
        }
    }
    return best;
}

// Stretches from the top of the anchor before to the bottom of the anchor after, plus a margin, so
// the anchors' own rows are included. Without any anchor the whole strip is the window.
std::optional<std::pair<int, int>> rescue_window(const std::vector<Match>& near, int k, int anchor_count,
                                                 int strip_rows) {
    constexpr int margin = RESCUE_MARGIN * FINE_WIDTH;
    constexpr int span = RESCUE_MAX * FINE_WIDTH;
    double lo = 0, hi = strip_rows;
    if (!near.empty()) {
        double min_top = near.front().top, max_bottom = near.front().bottom;
        for (const Match& m : near) {
            min_top = std::min(min_top, m.top);
            max_bottom = std::max(max_bottom, m.bottom);
        }
        lo = min_top - margin;
        hi = max_bottom + margin;
        // A panel before the first anchor or after the last has a neighbour on one side only, so
        // the window is extended on the open side to at least span rows.
        if (k == 0) lo = std::min(lo, hi - span);
        if (k == anchor_count) hi = std::max(hi, lo + span);
    }
    const int ilo = std::max(0, static_cast<int>(std::trunc(lo)));
    const int ihi = std::min(strip_rows, static_cast<int>(std::trunc(hi)));
    // Also applies without anchors: a strip longer than RESCUE_MAX plus two margins, in strip
    // widths, is not searched.
    if (ihi - ilo > span + 2 * margin) return std::nullopt;
    return std::make_pair(ilo, ihi);
}

std::vector<std::optional<Match>> rescue(const std::vector<Panel>& panels, const Strip& strip,
                                         const std::vector<std::optional<Match>>& matches, PageCache& cache,
                                         const std::function<void(double)>& report, const Threads& threads) {
    std::vector<int> anchors, targets;
    for (int i = 0; i < static_cast<int>(matches.size()); ++i) {
        const auto& m = matches[i];
        // Matches set aside from the reading order are neither anchors nor targets and pass
        // through unchanged.
        if (m && !m->aside && m->score >= ANCHOR_SCORE) anchors.push_back(i);
        else if (!m || (!m->aside && m->score < ANCHOR_SCORE)) targets.push_back(i);
    }
    std::vector<std::optional<Match>> result = matches;
    const int count = static_cast<int>(targets.size());
    std::vector<std::optional<Match>> found(targets.size());
    ordered_for(
        threads, count,
        [&](int t) {
            const int i = targets[static_cast<std::size_t>(t)];
            // k is the position of the first anchor after panel i. With anchors 2, 5 and 9, panel
            // 6 gets k = 2, and its neighbours k − 1 and k are panels 5 and 9.
            const int k = static_cast<int>(std::lower_bound(anchors.begin(), anchors.end(), i) - anchors.begin());
            std::vector<Match> near;
            // Neighbours are read from the incoming matches, not from result, so one rescued panel
            // never shifts the window of another.
            for (int pos : {k - 1, k})
                if (pos >= 0 && pos < static_cast<int>(anchors.size())) near.push_back(*matches[anchors[pos]]);
            const auto window = rescue_window(near, k, static_cast<int>(anchors.size()), strip.rows());
            if (window)
                found[static_cast<std::size_t>(t)] =
                    search_between(panels[i], strip, window->first, window->second, cache, threads);
        },
        [&](int t) {
            const int n = t + 1;
            const auto& f = found[static_cast<std::size_t>(t)];
            auto& entry = result[static_cast<std::size_t>(targets[static_cast<std::size_t>(t)])];
            // A find carries a positive checked value, so it replaces a weak match that was never
            // verified, whose value is 0, but not one verified equally well or better.
            if (f && (!entry || f->checked > entry->checked)) entry = f;
            report(static_cast<double>(n) / count);
        });
    return result;
}

}  // namespace kelvo::panel_match
