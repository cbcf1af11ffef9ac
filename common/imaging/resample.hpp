#pragma once
// Pixel operations whose results must agree, sample for sample, with the reference imaging library the
// matcher's thresholds were tuned on: its fixed-point resampler (two passes, rows first), its block
// reduction, its extended-box Gaussian blur and its ITU-R 601-2 luma conversion. Anything that feeds a
// correlation score goes through these, never through libvips' own resizers.

#include <array>

#include "imaging/image.hpp"

namespace kelvo::imaging {

enum class Filter {
    box,      // area average; each source pixel counts for exactly one output pixel when enlarging
    lanczos,  // windowed sinc over three lobes
};

/// Resizes to width × height from the source box (left, top, right, bottom) given in source pixels as
/// 32-bit floats. Horizontal pass first, then vertical; each pass rounds to 8 bits. Width and height must
/// be positive.
Image resize(const Image& src, int width, int height, Filter filter, const std::array<float, 4>& box);

/// Resizes the whole image to width × height.
Image resize(const Image& src, int width, int height, Filter filter);

/// Resizes the whole image, first reducing it by whole factors (per axis source / target / gap, rounded
/// down, at least 1) and then resampling from the reduced image, whose source box becomes fractional.
Image resize_reducing_gap(const Image& src, int width, int height, Filter filter, double reducing_gap);

/// Averages factor_x × factor_y blocks of the box (left, top, right, bottom) of the image, rounding each
/// mean; blocks cut by the box's right or bottom edge average only the pixels they cover. The result is
/// ceil(box width / factor_x) × ceil(box height / factor_y).
Image reduce(const Image& src, int factor_x, int factor_y, const std::array<int, 4>& box);

/// Reduces the whole image.
Image reduce(const Image& src, int factor_x, int factor_y);

/// Gaussian blur of the given radius (standard deviation), approximated by three extended box filters
/// along the rows and then three along the columns.
Image gaussian_blur(const Image& src, float radius);

/// 8-bit luma of one RGB pixel, R × 299/1000 + G × 587/1000 + B × 114/1000 in 16-bit fixed point.
inline std::uint8_t luma(const std::uint8_t* rgb) {
    return static_cast<std::uint8_t>((rgb[0] * 19595u + rgb[1] * 38470u + rgb[2] * 7471u + 0x8000u) >> 16);
}

/// The luma of every pixel of an RGB image. A grey image is returned unchanged.
Image to_grey(const Image& src);

/// Grey to RGB by copying the level into all three channels. An RGB image is returned unchanged.
Image to_rgb(const Image& src);

/// The box (left, top, right, bottom), right and bottom exclusive; parts outside the image are black.
Image crop(const Image& src, int left, int top, int right, int bottom);

/// Copies src onto dst with its top-left corner at (x, y); what falls outside dst is cut off. Both must
/// have the same number of channels.
void paste(Image& dst, const Image& src, int x, int y);

}  // namespace kelvo::imaging
