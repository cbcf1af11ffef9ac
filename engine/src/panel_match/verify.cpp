/*
 * Turns a coarse candidate into a measured match and tests it against the real pages. The refine
 * function rescans a narrow band of the fine strip; verify takes the resulting match, cuts its
 * surroundings out at higher resolution, scans again at several scales and has colour_gap compare
 * colours at the winning place. The verdict comes from holds, which wants correlation and both
 * colour limits met together, so a strong score can't make up for wrong colours. The view index
 * travels from candidate to match because verify and colour_gap pick the image and box by it.
 */
#include "panel_match/verify.hpp"

#include <algorithm>
#include <cmath>

#include "imaging/resample.hpp"
#include "panel_match/constants.hpp"
#include "panel_match/ncc.hpp"
#include "panel_match/panel.hpp"

namespace kelvo::panel_match {
namespace img = kelvo::imaging;

std::optional<Match> refine(const Panel& panel, const Strip& strip, const Candidate& cand) {
    constexpr int pad = 8;
    const View& view = panel.views[cand.view];
    std::vector<Array2D> templates;
    for (double f : {cand.fraction * 0.985, cand.fraction * 1.0, cand.fraction * 1.015})
        if (auto t = make_template(view, FINE_WIDTH, f)) templates.push_back(std::move(*t));
    if (templates.empty()) return std::nullopt;
    int tallest = 0, shortest = templates.front().rows;
    for (const auto& t : templates) {
        tallest = std::max(tallest, t.rows);
        shortest = std::min(shortest, t.rows);
    }
    // The band leaves 8 rows of play both ways, even for the tallest template: a top of 100 with
    // 60 rows gives 92 to 168, so tops from 92 to 108 are tried. The strip's ends may cut it
    // shorter.
    const int c = round_half_even(cand.top);
    const int lo = std::max(0, c - pad);
    const int hi = std::min(strip.rows(), c + tallest + pad);
    if (hi - lo < shortest) return std::nullopt;
    Resolution local(Array2D::from_grey_rows(strip.fine(), lo, hi));
    std::optional<Match> best;
    for (const auto& t : templates) {
        const std::vector<int> offs = offsets(FINE_WIDTH, t.cols, round_half_even(cand.x), 4);
        const Array2D scores = local.scan(t, offs);
        if (scores.empty()) continue;
        const auto [i, y] = first_max(scores);
        const double score = scores(i, y);
        if (!best || score > best->score) {
            Match m;
            // Scan positions count from the start of the band, so lo brings them back to strip
            // rows.
            m.top = lo + y;
            m.bottom = lo + y + t.rows;
            m.left = offs[i];
            m.right = offs[i] + t.cols;
            m.score = score;
            m.view = cand.view;
            best = m;
        }
    }
    if (best && best->score >= MIN_SCORE) return best;
    return std::nullopt;
}

std::pair<double, double> colour_gap(const Panel& panel, int view, const img::Image& piece) {
    // Brings the view's box from panel pixels to thumbnail pixels: a 200-wide thumbnail of a
    // 1000-wide panel has k 0.2, so columns 100 to 600 become 20 to 120.
    const double k = static_cast<double>(panel.colour.width) / panel.width;
    const auto& b = panel.boxes[view];
    const int x0 = round_half_even(b[0] * k), y0 = round_half_even(b[1] * k);
    const int x1 = std::max(x0 + 1, round_half_even(b[2] * k)), y1 = std::max(y0 + 1, round_half_even(b[3] * k));
    const img::Image mine = img::crop(panel.colour, x0, y0, x1, y1);
    // Both images are forced to this one size, taken from the piece's shape, so that pixel i means
    // the same spot in both.
    const int h = std::max(1, round_half_even(static_cast<double>(COLOUR_WIDTH) * piece.height / piece.width));
    const img::Image a = img::resize(mine, COLOUR_WIDTH, h, img::Filter::box);
    const img::Image bb = img::resize(piece, COLOUR_WIDTH, h, img::Filter::box);
    const std::size_t n = static_cast<std::size_t>(COLOUR_WIDTH) * h;
    double mean_a[3] = {0, 0, 0}, mean_b[3] = {0, 0, 0};
    double rg = 0, bgd = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* pa = &a.data[i * 3];
        const std::uint8_t* pb = &bb.data[i * 3];
        for (int ch = 0; ch < 3; ++ch) {
            mean_a[ch] += pa[ch];
            mean_b[ch] += pb[ch];
        }
        // Differences against green ignore an equal shift of all channels: (100, 90, 80) against
        // (120, 110, 100) adds nothing here, though the channel means differ by 20.
        rg += std::abs((double(pa[0]) - pa[1]) - (double(pb[0]) - pb[1]));
        bgd += std::abs((double(pa[2]) - pa[1]) - (double(pb[2]) - pb[1]));
    }
    double colour = 0;
    for (int ch = 0; ch < 3; ++ch) colour += std::abs(mean_a[ch] / n - mean_b[ch] / n);
    colour /= 3;
    const double chroma = (rg / n + bgd / n) / 2;
    return {colour, chroma};
}

Check verify(const Panel& panel, const Strip& strip, const Match& match, PageCache& cache) {
    const View& view = panel.views[match.view];
    const double pad_x = 0.04 * (match.right - match.left);
    const double pad_y = 0.04 * (match.bottom - match.top);
    const double top = std::max(0.0, match.top - pad_y);
    const double bottom = std::min(static_cast<double>(strip.rows()), match.bottom + pad_y);
    const double left = std::max(0.0, match.left - pad_x);
    const double right = std::min(static_cast<double>(FINE_WIDTH), match.right + pad_x);
    // The floor on the width guards against dividing by zero for an empty match.
    const double scale = VERIFY_WIDTH / std::max(1e-06, match.right - match.left);
    const img::Image region = strip.picture(top, bottom, left, right, scale, cache);
    // Measured from the picture as cut, whose size was rounded to whole pixels, so that pixel
    // positions convert back to fine units without drift.
    const double ky = (bottom - top) / region.height;
    const double kx = (right - left) / region.width;
    const Plane plane(Array2D::from_grey(img::to_grey(region)));

    Check best;
    // Starts at the match itself, so the check still carries a place when no scale scores above 0.
    best.aligned = {match.top, match.bottom, match.left, match.right};
    for (double s : {0.97, 0.985, 1.0, 1.015, 1.03}) {
        const int tw = round_half_even(VERIFY_WIDTH * s);
        const int th = round_half_even(static_cast<double>(static_cast<long long>(view.height) * tw) / view.width);
        // Near the strip's edges the margin is cut off: a match across all FINE_WIDTH columns
        // leaves a region only VERIFY_WIDTH wide, and wider templates are skipped.
        if (th < 3 || tw > plane.width() || th > plane.rows()) continue;
        const Array2D tmpl = Array2D::from_grey(img::resize(view.image, tw, th, img::Filter::box));
        const Array2D scores = plane.scan(tmpl);
        if (scores.empty()) continue;
        const auto [y, x] = first_max(scores);
        if (scores(y, x) > best.ncc) {
            // Pixels go back to fine units from the region's corner: with top 96 and ky 0.25, y 16
            // lands on row 100.
            const std::array<double, 4> aligned{top + y * ky, top + (y + th) * ky, left + x * kx, left + (x + tw) * kx};
            const img::Image piece = img::crop(region, x, y, x + tw, y + th);
            const auto [colour, chroma] = colour_gap(panel, match.view, piece);
            best = Check{scores(y, x), colour, chroma, aligned};
        }
    }
    return best;
}

bool holds(const Check& check, double need) {
    return check.ncc >= need && check.colour <= COLOUR_MAX && check.chroma <= CHROMA_MAX;
}

}  // namespace kelvo::panel_match
