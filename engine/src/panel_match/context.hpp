#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "imaging/image.hpp"
#include "panel_match/constants.hpp"
#include "panel_match/label_font.hpp"
#include "panel_match/page_cache.hpp"
#include "panel_match/records.hpp"

namespace kelvo::panel_match {

/// One placed panel's strip rows, as the context window needs them; empty when the panel is not placed.
struct PlacedRows {
    double top = 0.0;
    double bottom = 0.0;
};

/// A rectangle to outline, in strip units: columns left/right, rows top/bottom.
struct OutlineBox {
    double left = 0.0;
    double top = 0.0;
    double right = 0.0;
    double bottom = 0.0;
};

inline constexpr double kContextLeast = 120.0;
inline constexpr double kContextMost = 700.0;

/// The window (top, bottom) of strip rows around the placed panel at `index`: half the gap to the nearest
/// placed neighbour on each side (200 rows without one), held between `least` and `most`, clipped to
/// [0, strip_height]. `matches[index]` must hold a value.
std::pair<double, double> context_bounds(const std::vector<std::optional<PlacedRows>>& matches, std::size_t index,
                                         double strip_height, double least = kContextLeast, double most = kContextMost);

/// Draws strip rows [top, bottom) of `pages` laid out at `strip_width` from the full-resolution page files,
/// at most `out_width` pixels wide (never enlarged), white where no page is. With a `box`, outlines it and,
/// with a non-empty `label`, tags it. Pages are decoded through `cache` when given, else through a cache of
/// this call; a page the window does not meet is not decoded. Throws kelvo::UserError when `strip_width` is
/// not positive, PageSizeError for a page of unusable size, imaging::ImageError for an unreadable page.
imaging::Image render_region(const std::vector<PageInfo>& pages, int strip_width, double top, double bottom,
                             const std::optional<OutlineBox>& box = std::nullopt, const std::string& label = {},
                             PageCache* cache = nullptr, int out_width = CONTEXT_WIDTH,
                             const LabelFont& font = LabelFont::shared());

/// Outlines `box` on `canvas` (window top `top`, `scale` canvas pixels per strip unit) and, when `label` is
/// not empty, tags it with the label in `font`. A box that rounds to less than a pixel still gets a one-pixel
/// rectangle, so every placed panel shows where it is.
void draw_outline(imaging::Image& canvas, const OutlineBox& box, double top, double scale, const std::string& label,
                  const LabelFont& font);

/// Cuts a tall picture into full-width tiles of about `max_height` rows that overlap by 40 rows. A picture
/// at most `max_height` rows high comes back as its only tile.
std::vector<imaging::Image> tiles(const imaging::Image& image, int max_height = CONTEXT_MAX_HEIGHT);

/// The row bands [first, last) of the tiles that `tiles` cuts from a picture `height` rows high.
std::vector<std::pair<int, int>> tile_rows(int height, int max_height);

}  // namespace kelvo::panel_match
