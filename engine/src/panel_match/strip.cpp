/*
 * Stacks a chapter's pages into one grey strip and cuts regions back out of the full-resolution
 * files. The constructor fixes the top and row count of the pages before it decodes them, and
 * page_at and picture rely on that layout to get from fine rows back to a page and its pixels.
 * Coarser copies for searching are made from the fine strip on first request, under a mutex; the
 * const methods only read what the constructor stored.
 */
#include "panel_match/strip.hpp"

#include <algorithm>
#include <cmath>

#include "imaging/codec.hpp"
#include "imaging/resample.hpp"
#include "panel_match/constants.hpp"

namespace kelvo::panel_match {
namespace {

// A recorded width of 0 would otherwise divide by zero deep inside the layout; refuse it first, by name.
void check_recorded_size(const PageInfo& page) {
    if (page.width <= 0)
        throw PageSizeError("The raw page " + page.id + " has no recorded width, so the strip cannot be laid out.");
    // A height of 0 passes; the constructor still gives such a page one row.
    if (page.height < 0)
        throw PageSizeError("The raw page " + page.id + " has a negative recorded height, so the strip cannot be laid out.");
}

}  // namespace

int strip_width_of(const std::vector<PageInfo>& pages) {
    std::vector<int> widths;
    for (const auto& p : pages)
        if (p.width > 0) widths.push_back(p.width);
    if (widths.empty()) return 0;
    std::sort(widths.begin(), widths.end());
    return widths[widths.size() / 2];
}

std::vector<std::pair<double, double>> page_spans(const std::vector<PageInfo>& pages, double strip_width) {
    for (const auto& p : pages) check_recorded_size(p);
    std::vector<std::pair<double, double>> spans;
    double top = 0.0;
    for (const auto& p : pages) {
        // Scales the page to the strip's width: 800 × 1200 at a strip width of 400 is 600 high.
        const double h = (static_cast<double>(p.height) * strip_width) / p.width;
        spans.emplace_back(top, h);
        top = top + h;
    }
    return spans;
}

imaging::Image open_gray(const std::string& path) { return imaging::load_grey(path); }

Strip::Strip(std::vector<PageInfo> pages, const std::function<void(int)>& on_page, const Threads& threads)
    : pages_(std::move(pages)) {
    for (const auto& p : pages_) check_recorded_size(p);
    native_width_ = strip_width_of(pages_);
    // The layout is a running sum over the pages, so it is laid out first; only the decoding runs apart.
    std::vector<int> counts;
    // Sums height over width unrounded and rounds only the tops, so rounding errors don't pile up.
    // With 128 columns, three pages of ratio 1.504 get tops 0, 193 and 385 and 193, 192 and 193
    // rows.
    double c = 0.0;
    for (const auto& page : pages_) {
        const int top = round_half_even(c * FINE_WIDTH);
        c = c + static_cast<double>(page.height) / page.width;
        counts.push_back(std::max(1, round_half_even(c * FINE_WIDTH) - top));
        tops_.push_back(top);
    }
    // Sized up front so that each decoding task writes only its own slot and needs no lock.
    std::vector<imaging::Image> arrays(pages_.size());
    ordered_for(
        threads, static_cast<int>(pages_.size()),
        [&](int k) {
            const auto i = static_cast<std::size_t>(k);
            arrays[i] = imaging::resize_reducing_gap(open_gray(pages_[i].path), FINE_WIDTH, counts[i],
                                                     imaging::Filter::box, 2.0);
        },
        [&](int k) {
            if (on_page) on_page(k + 1);
        });
    rows_ = 0;
    for (int n : counts) rows_ += n;
    fine_ = imaging::Image(FINE_WIDTH, rows_, 1);
    int row = 0;
    for (std::size_t k = 0; k < arrays.size(); ++k) {
        // Works as one copy because the page was resized to exactly FINE_WIDTH columns and
        // counts[k] rows of single-byte grey.
        std::copy(arrays[k].data.begin(), arrays[k].data.end(), fine_.row(row));
        page_rows_.emplace_back(tops_[k], counts[k]);
        row += counts[k];
    }
}

Resolution& Strip::search(int width) {
    // Held through the resampling too, so two threads asking for the same width don't both build
    // it. The unique_ptr keeps the returned reference valid while the map grows.
    std::lock_guard lock(search_mutex_);
    auto it = search_.find(width);
    if (it == search_.end()) {
        // The product is taken in 64 bits, as rows times width could overflow an int on a long
        // strip.
        const int h = std::max(1, round_half_even(static_cast<double>(static_cast<long long>(rows_) * width) / FINE_WIDTH));
        imaging::Image small = imaging::resize(fine_, width, h, imaging::Filter::box);
        it = search_.emplace(width, std::make_unique<Resolution>(Array2D::from_grey(small))).first;
    }
    return *it->second;
}

int Strip::page_at(double row) const {
    // Counts the tops at or above the row: with tops 0, 193 and 385, row 193 counts 2 and gives
    // page 1, while row -3 counts 0 and is raised to page 0.
    const auto count = std::upper_bound(tops_.begin(), tops_.end(), row,
                                        [](double r, int top) { return r < static_cast<double>(top); }) -
                       tops_.begin();
    return std::max<int>(0, static_cast<int>(count) - 1);
}

imaging::Image Strip::picture(double top, double bottom, double left, double right, double scale,
                              PageCache& cache) const {
    const int W = std::max(1, round_half_even((right - left) * scale));
    const int H = std::max(1, round_half_even((bottom - top) * scale));
    imaging::Image canvas(W, H, 3, 255);
    for (std::size_t i = static_cast<std::size_t>(page_at(top)); i < pages_.size(); ++i) {
        const auto [ptop, prows] = page_rows_[i];
        if (ptop >= bottom) break;
        const double y0 = std::max(top, static_cast<double>(ptop));
        const double y1 = std::min(bottom, static_cast<double>(ptop + prows));
        if (y1 <= y0) continue;
        const PageInfo& page = pages_[i];
        // Native pixels per fine unit, taken from the rounded row count: an 800 × 1200 page on 192
        // rows and 128 columns has 6.25 both ways, so 10 rows below its top is pixel row 62 (62.5
        // to even).
        const double sy = static_cast<double>(page.height) / prows;
        const double sx = static_cast<double>(page.width) / FINE_WIDTH;
        const int x0 = round_half_even(left * sx);
        const int ya = round_half_even((y0 - ptop) * sy);
        const int x1 = std::max(x0 + 1, round_half_even(right * sx));
        const int yb = std::max(ya + 1, round_half_even((y1 - ptop) * sy));
        const auto image = cache.get(page.path);
        // The columns aren't cut to the page, so the crop may reach past its sides; the rows were
        // already limited to this page above.
        const imaging::Image piece = imaging::crop(*image, x0, ya, x1, yb);
        const imaging::Image sized =
            imaging::resize(piece, W, std::max(1, round_half_even((y1 - y0) * scale)), imaging::Filter::box);
        imaging::paste(canvas, sized, 0, round_half_even((y0 - top) * scale));
    }
    return canvas;
}

}  // namespace kelvo::panel_match
