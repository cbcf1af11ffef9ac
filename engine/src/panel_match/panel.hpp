#pragma once
// Turning a cut panel file into the record the search works with, and the templates and column offsets
// every search stage asks of a panel.

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "imaging/image.hpp"
#include "panel_match/ncc.hpp"
#include "panel_match/records.hpp"

namespace kelvo::panel_match {

/// Loads a panel: its whole view, a content view when it has flat fill margins, their boxes, a colour
/// thumbnail 96 pixels wide and its width. `strip_native_width` must be positive. Decoding errors
/// (imaging::ImageError) pass on.
Panel load_panel(const std::string& path, int strip_native_width);

/// One view of a grey image: reduced by width div 512 when that is above 1, with the fractions 1.0, then
/// width / (u × native width) for each upscale u, then `extra`, each kept when within [0.35, 0.97] and
/// more than 0.03 from every fraction before it.
View make_view(const imaging::Image& grey, int strip_native_width, const std::vector<double>& extra = {});

/// The box (left, top, right, bottom) inside the image's flat fill margins, or the whole image.
std::array<int, 4> content_box(const imaging::Image& grey);

/// Widths of the flat bands at the first and last columns of a detail mask (rows × cols, row-major).
std::pair<int, int> fill_bands(const std::vector<bool>& sharp, int rows, int cols);

/// Width of a flat band from per-column busy counts in scanning order (0 when there is none).
int band(const std::vector<int>& busy);

/// The view resized to span `fraction` of `strip_width` columns (at most strip_width, at least 4) with
/// its own aspect ratio; nothing when that is under 3 rows tall.
std::optional<Array2D> make_template(const View& view, int strip_width, double fraction);

/// Left offsets for a template tw columns wide on a strip `strip_width` wide: with `around`, every
/// column within `reach` of it that fits; otherwise at most MAX_OFFSETS evenly spaced from 0.
std::vector<int> offsets(int strip_width, int tw, std::optional<int> around = std::nullopt, int reach = 0);

}  // namespace kelvo::panel_match
