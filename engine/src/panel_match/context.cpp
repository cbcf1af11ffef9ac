#include "panel_match/context.hpp"

#include <algorithm>
#include <cmath>

#include "errors/errors.hpp"
#include "imaging/resample.hpp"
#include "panel_match/strip.hpp"

namespace kelvo::panel_match {
namespace {

// Halves go to the even integer, as everywhere in the matcher.
int round_even(double v) { return static_cast<int>(std::nearbyint(v)); }

constexpr std::uint8_t kOutline[3] = {OUTLINE[0], OUTLINE[1], OUTLINE[2]};
constexpr int kLabelInsetX = 6;
constexpr int kLabelInsetY = 3;
constexpr int kTileOverlap = 40;

void put(imaging::Image& img, int x, int y, const std::uint8_t* rgb) {
    if (x < 0 || y < 0 || x >= img.width || y >= img.height) return;
    std::copy_n(rgb, 3, img.row(y) + static_cast<std::size_t>(x) * 3);
}

void fill_rect(imaging::Image& img, int x0, int y0, int x1, int y1, const std::uint8_t* rgb) {
    for (int y = std::max(0, y0); y <= std::min(img.height - 1, y1); ++y)
        for (int x = std::max(0, x0); x <= std::min(img.width - 1, x1); ++x) put(img, x, y, rgb);
}

void draw_text(imaging::Image& img, const std::string& text, int x, int y, const LabelFont& font) {
    const int baseline = y + font.ascender();
    int pen = x;
    for (char ch : text) {
        const LabelFont::Glyph* g = font.glyph(ch);
        if (!g) continue;
        for (int r = 0; r < g->rows; ++r) {
            const int py = baseline - g->top + r;
            if (py < 0 || py >= img.height) continue;
            for (int c = 0; c < g->width; ++c) {
                const int px = pen + g->left + c;
                if (px < 0 || px >= img.width) continue;
                const int a = g->coverage[static_cast<std::size_t>(r) * g->width + c];
                if (a == 0) continue;
                std::uint8_t* p = img.row(py) + static_cast<std::size_t>(px) * 3;
                for (int k = 0; k < 3; ++k) p[k] = static_cast<std::uint8_t>((255 * a + p[k] * (255 - a) + 127) / 255);
            }
        }
        pen += g->advance;
    }
}

}  // namespace

std::pair<double, double> context_bounds(const std::vector<std::optional<PlacedRows>>& matches, std::size_t index,
                                         double strip_height, double least, double most) {
    const PlacedRows& m = *matches.at(index);
    double above = 200.0;
    for (std::size_t i = index; i-- > 0;) {
        if (matches[i]) {
            above = (m.top - matches[i]->bottom) / 2;
            break;
        }
    }
    double below = 200.0;
    for (std::size_t i = index + 1; i < matches.size(); ++i) {
        if (matches[i]) {
            below = (matches[i]->top - m.bottom) / 2;
            break;
        }
    }
    const double margin_above = std::min(most, std::max(least, above));
    const double margin_below = std::min(most, std::max(least, below));
    return {std::max(0.0, m.top - margin_above), std::min(strip_height, m.bottom + margin_below)};
}

imaging::Image render_region(const std::vector<PageInfo>& pages, int strip_width, double top, double bottom,
                             const std::optional<OutlineBox>& box, const std::string& label, PageCache* cache,
                             int out_width, const LabelFont& font) {
    if (strip_width <= 0) throw kelvo::UserError("The chapter has no strip width, so its context cannot be drawn.");
    PageCache own;
    PageCache& pages_cache = cache ? *cache : own;
    const double scale = std::min(1.0, static_cast<double>(out_width) / strip_width);
    const int width = std::max(1, round_even(strip_width * scale));
    const int height = std::max(1, round_even((bottom - top) * scale));
    imaging::Image canvas(width, height, 3, 255);
    const auto spans = page_spans(pages, strip_width);
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const auto [page_top, page_height] = spans[i];
        const double lo = std::max(top, page_top);
        const double hi = std::min(bottom, page_top + page_height);
        if (hi <= lo) continue;
        const double native = static_cast<double>(pages[i].width) / strip_width;
        const int y0 = round_even((lo - page_top) * native);
        const int y1 = std::max(y0 + 1, round_even((hi - page_top) * native));
        const auto page = pages_cache.get(pages[i].path);
        const imaging::Image piece = imaging::crop(*page, 0, y0, pages[i].width, y1);
        const int rows = std::max(1, round_even((hi - lo) * scale));
        imaging::paste(canvas, imaging::resize(piece, width, rows, imaging::Filter::lanczos), 0,
                       round_even((lo - top) * scale));
    }
    if (box) draw_outline(canvas, *box, top, scale, label, font);
    return canvas;
}

void draw_outline(imaging::Image& canvas, const OutlineBox& box, double top, double scale, const std::string& label,
                  const LabelFont& font) {
    const int stroke = std::max(3, canvas.width / 200);
    const int x0 = round_even(box.left * scale);
    const int y0 = round_even((box.top - top) * scale);
    // A box thinner than a pixel would have its far corner before its near one; keep at least one pixel.
    const int x1 = std::max(x0, round_even(box.right * scale) - 1);
    const int y1 = std::max(y0, round_even((box.bottom - top) * scale) - 1);
    for (int y = std::max(0, y0); y <= std::min(canvas.height - 1, y1); ++y)
        for (int x = std::max(0, x0); x <= std::min(canvas.width - 1, x1); ++x)
            if (x < x0 + stroke || x > x1 - stroke || y < y0 + stroke || y > y1 - stroke) put(canvas, x, y, kOutline);
    if (label.empty()) return;
    const int tx = x0 + stroke, ty = y0 + stroke;
    const LabelFont::Box text = font.text_box(label, tx + kLabelInsetX, ty + kLabelInsetY);
    fill_rect(canvas, tx, ty, std::max(tx, text.right + kLabelInsetX), std::max(ty, text.bottom + kLabelInsetY),
              kOutline);
    draw_text(canvas, label, tx + kLabelInsetX, ty + kLabelInsetY, font);
}

std::vector<std::pair<int, int>> tile_rows(int height, int max_height) {
    if (height <= max_height) return {{0, height}};
    const int count = (height + max_height - 1) / max_height;
    const int step = (height + count - 1) / count;
    std::vector<std::pair<int, int>> rows;
    for (int i = 0; i < count; ++i)
        rows.emplace_back(std::max(0, i * step - kTileOverlap), std::min(height, (i + 1) * step));
    return rows;
}

std::vector<imaging::Image> tiles(const imaging::Image& image, int max_height) {
    std::vector<imaging::Image> out;
    for (const auto& [y0, y1] : tile_rows(image.height, max_height))
        out.push_back(imaging::crop(image, 0, y0, image.width, y1));
    return out;
}

}  // namespace kelvo::panel_match
