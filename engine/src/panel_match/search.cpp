/*
 * Finds where a panel may sit in the strip and settles on one place, or none, per panel. The
 * candidates function slides scaled templates over coarse copies of the strip and converts its
 * peaks to fine units, so hits from different widths compare directly. Its lists, one per panel in
 * reading order, are the options of in_order, which runs a dynamic program over them and traces
 * the best chain back. Both lean on SEARCH_FLOOR: it ends the peak picking in the first and is the
 * zero point of the gains in the second.
 */
#include "panel_match/search.hpp"

#include <algorithm>

#include "panel_match/constants.hpp"
#include "panel_match/panel.hpp"

namespace kelvo::panel_match {

std::vector<Candidate> candidates(const Panel& panel, Strip& strip) {
    std::vector<Candidate> found;
    for (std::size_t vi = 0; vi < panel.views.size(); ++vi) {
        if (vi > 0 && !found.empty() && found.front().score >= SURE) break;
        const View& view = panel.views[vi];
        for (double fraction : view.fractions) {
            int width = SEARCH_WIDTHS.back();
            // Takes the first listed width at which the template gets MIN_TEMPLATE_COLUMNS
            // columns, and the last one when none does.
            for (int w : SEARCH_WIDTHS)
                if (w * fraction >= MIN_TEMPLATE_COLUMNS) {
                    width = w;
                    break;
                }
            Resolution& res = strip.search(width);
            const auto tmpl = make_template(view, width, fraction);
            if (!tmpl || tmpl->rows >= res.rows()) continue;
            const std::vector<int> offs = offsets(width, tmpl->cols);
            const Array2D scores = res.scan(*tmpl, offs);
            if (scores.empty()) continue;

            // Score rows are horizontal offsets and columns are heights, so this keeps the best
            // offset for each height; on a tie the earlier offset stays.
            const int positions = scores.cols;
            std::vector<double> best(positions);
            std::vector<int> which(positions, 0);
            for (int y = 0; y < positions; ++y) {
                best[y] = scores(0, y);
                for (int i = 1; i < scores.rows; ++i)
                    if (scores(i, y) > best[y]) {
                        best[y] = scores(i, y);
                        which[y] = i;
                    }
            }
            const int th = tmpl->rows;
            const double scale = static_cast<double>(FINE_WIDTH) / width;
            for (int k = 0; k < TOP_K; ++k) {
                const int y = static_cast<int>(std::max_element(best.begin(), best.end()) - best.begin());
                if (best[y] < SEARCH_FLOOR) break;
                found.push_back(Candidate{best[y], y * scale, th * scale, offs[which[y]] * scale, fraction,
                                          static_cast<int>(vi)});
                // Blanks half a template either way so that the next round finds another peak:
                // with th 10 and y 40, heights 35 to 45 drop out.
                const int lo = std::max(0, y - th / 2), hi = std::min(positions - 1, y + th / 2);
                for (int j = lo; j <= hi; ++j) best[j] = -1.0;
            }
            // Sorted after each fraction because the stop tests here and at the top of the view
            // loop read the front as the best so far.
            std::stable_sort(found.begin(), found.end(),
                             [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
            if (!found.empty() && found.front().score >= SURE) break;
        }
    }
    std::vector<Candidate> kept;
    for (const Candidate& c : found) {
        // Different fractions and views can hit the same place. Candidates of 40 and 60 rows are
        // both kept only if their tops lie at least 20 apart.
        const bool apart = std::all_of(kept.begin(), kept.end(), [&](const Candidate& k) {
            return std::abs(c.top - k.top) >= 0.5 * std::min(c.rows, k.rows);
        });
        if (apart) kept.push_back(c);
        if (static_cast<int>(kept.size()) >= TOP_K) break;
    }
    return kept;
}

std::vector<Choice> in_order(const std::vector<std::vector<Candidate>>& options) {
    struct Entry {
        double total;
        int back;
        std::optional<Candidate> last;
    };
    std::vector<Choice> chosen;
    if (options.empty()) return chosen;
    std::vector<Entry> prev{{0.0, -1, std::nullopt}};
    std::vector<std::vector<Entry>> table;
    std::vector<std::vector<Choice>> menus;
    for (const auto& cands : options) {
        std::vector<Choice> menu;
        for (const auto& c : cands) menu.push_back({c, false});
        for (const auto& c : cands) menu.push_back({c, true});
        // The empty choice gains 0, so a candidate has to earn more than its costs to be worth
        // taking; it also keeps the menu from being empty.
        menu.push_back({std::nullopt, false});
        std::vector<Entry> row;
        for (const Choice& m : menu) {
            int taken = -1;
            double taken_value = 0.0;
            for (std::size_t j = 0; j < prev.size(); ++j) {
                const Entry& p = prev[j];
                double gain = 0.0;
                if (m.candidate) {
                    gain = m.candidate->score - SEARCH_FLOOR;
                    if (m.aside) gain = gain - ASIDE_PENALTY;
                    else if (p.last) gain = gain - m.candidate->cost_after(*p.last);
                }
                const double value = p.total + gain;
                // The first predecessor is accepted whatever its value, so a negative total still
                // gets a valid back index.
                if (taken < 0 || value > taken_value) {
                    taken = static_cast<int>(j);
                    taken_value = value;
                }
            }
            const bool in_order_pick = m.candidate && !m.aside;
            // Aside and empty choices hand on their predecessor's last candidate, so the next
            // in-order pick is charged against the last one that was itself in order.
            row.push_back({taken_value, taken, in_order_pick ? m.candidate : prev[taken].last});
        }
        table.push_back(row);
        menus.push_back(std::move(menu));
        prev = std::move(row);
    }
    int pick = static_cast<int>(std::max_element(prev.begin(), prev.end(),
                                                 [](const Entry& a, const Entry& b) { return a.total < b.total; }) -
                                prev.begin());
    chosen.resize(options.size());
    // Each back index points into the previous panel's menu, so the choices can only be read from
    // the last panel to the first.
    for (int i = static_cast<int>(options.size()) - 1; i >= 0; --i) {
        chosen[i] = menus[i][pick];
        pick = table[i][pick].back;
    }
    return chosen;
}

}  // namespace kelvo::panel_match
