/*
 * Prepares a cut panel for searching and answers what the search asks of it. load_panel builds a
 * view of the whole image and, when content_box finds flat margins, a second view cropped to the
 * content, with views and boxes kept index for index. make_template later resizes a view to a
 * share of the strip width, and offsets lists the columns where such a template is placed.
 */
#include "panel_match/panel.hpp"

#include <algorithm>
#include <cmath>

#include "imaging/codec.hpp"
#include "imaging/resample.hpp"
#include "panel_match/constants.hpp"
#include "panel_match/strip.hpp"

namespace kelvo::panel_match {
namespace img = kelvo::imaging;

View make_view(const img::Image& grey, int strip_native_width, const std::vector<double>& extra) {
    View v;
    v.width = grey.width;
    v.height = grey.height;
    const int factor = std::max(1, grey.width / (4 * FINE_WIDTH));
    // Only the pixels shrink; width and height keep the source size, so template heights come from
    // the unreduced aspect ratio.
    v.image = factor > 1 ? img::reduce(grey, factor, factor) : grey;
    v.fractions = {1.0};
    std::vector<double> candidates;
    for (double u : UPSCALES) candidates.push_back(static_cast<double>(grey.width) / (u * strip_native_width));
    candidates.insert(candidates.end(), extra.begin(), extra.end());
    for (double f : candidates) {
        if (!(0.35 <= f && f <= 0.97)) continue;
        const bool distinct =
            std::all_of(v.fractions.begin(), v.fractions.end(), [&](double g) { return std::abs(f - g) > 0.03; });
        if (distinct) v.fractions.push_back(f);
    }
    return v;
}

// The band ends at the first column busy in at least 8 blocks. It counts only when it is wide
// enough, covers no more than half the columns, and at least 90% of it is quiet: of 10 columns,
// one with 3 busy blocks still passes (0.9), two do not (0.8). With no busy column there is no
// edge to end a band, so the result is 0.
int band(const std::vector<int>& busy) {
    const int cols = static_cast<int>(busy.size());
    int n = -1;
    for (int i = 0; i < cols; ++i)
        if (busy[i] >= 8) {
            n = i;
            break;
        }
    if (n < 0) return 0;
    if (n < std::max(2, static_cast<int>(std::ceil(FILL_SHARE * cols)))) return 0;
    if (n > cols / 2) return 0;
    int quiet = 0;
    for (int i = 0; i < n; ++i) quiet += busy[i] <= 2;
    return static_cast<double>(quiet) / n >= 0.9 ? n : 0;
}

std::pair<int, int> fill_bands(const std::vector<bool>& sharp, int rows, int cols) {
    std::vector<int> busy(cols, 0);
    // Twelve consecutive blocks of rows, the first (rows mod 12) one row longer.
    const int base = rows / 12, extra = rows % 12;
    // With 100 rows, four blocks of 9 are followed by eight of 8. Under 8 rows, fewer than 8
    // blocks hold a row, so no column can reach the count that band needs and both widths are 0.
    int start = 0;
    for (int b = 0; b < 12; ++b) {
        const int len = base + (b < extra ? 1 : 0);
        if (len > 0) {
            for (int c = 0; c < cols; ++c) {
                int on = 0;
                for (int r = start; r < start + len; ++r) on += sharp[static_cast<std::size_t>(r) * cols + c];
                if (static_cast<double>(on) / len > 0.08) ++busy[c];
            }
        }
        start += len;
    }
    std::vector<int> reversed(busy.rbegin(), busy.rend());
    return {band(busy), band(reversed)};
}

// Marks pixels that differ from their blurred surroundings as detail, on a copy reduced so that
// large scans cost less, then measures the margins on that mask.
std::array<int, 4> content_box(const img::Image& grey) {
    const int width = grey.width, height = grey.height;
    const int step = std::max(1, std::max(width, height) / 480);
    const img::Image small = step > 1 ? img::reduce(grey, step, step) : grey;
    const img::Image soft = img::gaussian_blur(small, 2.0f);
    const int rows = small.height, cols = small.width;
    std::vector<bool> sharp(static_cast<std::size_t>(rows) * cols);
    for (std::size_t i = 0; i < sharp.size(); ++i)
        sharp[i] = std::abs(static_cast<float>(small.data[i]) - static_cast<float>(soft.data[i])) > FILL_DETAIL;
    const auto [left, right] = fill_bands(sharp, rows, cols);
    // Swapping rows and columns lets the same column scan measure the top and bottom margins.
    std::vector<bool> transposed(sharp.size());
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            transposed[static_cast<std::size_t>(c) * rows + r] = sharp[static_cast<std::size_t>(r) * cols + c];
    const auto [top, bottom] = fill_bands(transposed, cols, rows);
    // Each band may reach half the side, so two together could leave almost nothing. With 200
    // columns, bands of 60 and 50 leave 90, under half, and the whole image is returned.
    if (cols - left - right < cols * 0.5 || rows - top - bottom < rows * 0.5) return {0, 0, width, height};
    return {left * step, top * step, std::min(width, (cols - right) * step), std::min(height, (rows - bottom) * step)};
}

Panel load_panel(const std::string& path, int strip_native_width) {
    const img::Image rgb = img::load_rgb(path);
    const img::Image gray = img::to_grey(rgb);
    const int W = gray.width, H = gray.height;
    Panel panel;
    panel.views.push_back(make_view(gray, strip_native_width));
    panel.boxes.push_back({0, 0, W, H});
    const auto box = content_box(gray);
    if (box != std::array<int, 4>{0, 0, W, H}) {
        const img::Image inner = img::crop(gray, box[0], box[1], box[2], box[3]);
        const double share = static_cast<double>(box[2] - box[0]) / W;
        std::vector<double> extra;
        // Restates the whole panel's fractions for the narrower crop: content 800 wide in a
        // 1000-pixel panel has share 0.8, so where the panel would fill the strip the content
        // spans 0.8 of it.
        for (double f : panel.views[0].fractions) extra.push_back(share * f);
        panel.views.push_back(make_view(inner, strip_native_width, extra));
        panel.boxes.push_back(box);
    }
    const int thumb_h = std::max(1, round_half_even(96.0 * H / W));
    panel.colour = img::resize(rgb, 2 * COLOUR_WIDTH, thumb_h, img::Filter::box);
    panel.width = W;
    return panel;
}

std::optional<Array2D> make_template(const View& view, int strip_width, double fraction) {
    const int tw = std::min(strip_width, std::max(4, round_half_even(strip_width * fraction)));
    // An 800 × 1200 view at 64 columns becomes 1200 × 64 / 800 = 96 rows. The product is taken in
    // 64 bits so that a tall view cannot overflow int.
    const int th = round_half_even(static_cast<double>(static_cast<long long>(view.height) * tw) / view.width);
    if (th < 3) return std::nullopt;
    return Array2D::from_grey(img::resize(view.image, tw, th, img::Filter::box));
}

std::vector<int> offsets(int strip_width, int tw, std::optional<int> around, int reach) {
    const int last = strip_width - tw;
    std::vector<int> out;
    if (last < 0) return out;
    if (around) {
        for (int x = std::max(0, *around - reach); x <= std::min(last, *around + reach); ++x) out.push_back(x);
        return out;
    }
    // Rounding the step up keeps the count within MAX_OFFSETS; the last column that fits may be
    // passed over.
    const int step = std::max(1, static_cast<int>(std::ceil(static_cast<double>(last + 1) / MAX_OFFSETS)));
    for (int x = 0; x <= last; x += step) out.push_back(x);
    return out;
}

}  // namespace kelvo::panel_match
