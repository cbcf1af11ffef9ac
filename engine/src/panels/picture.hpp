#pragma once
// What the panel and page storage needs to know about a source picture before (or instead of) decoding it,
// and the few pixel steps it adds to the shared imaging layer. The decoder turns every source into RGB and
// drops alpha; whether a stored panel blends its transparency instead depends on the source's own colour
// type, which the decoder does not report, so it is read here from the file's header.

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "imaging/codec.hpp"
#include "imaging/image.hpp"

namespace kelvo::panels {

/// A source picture as its header describes it.
struct PictureInfo {
    imaging::Format format = imaging::Format::unknown;
    std::int64_t width = 0;
    std::int64_t height = 0;
    /// More than one frame (animated GIF, PNG or WebP).
    bool animated = false;
    /// The picture is true colour with an alpha channel of its own (PNG colour type 6, WebP with alpha).
    /// Palette, grey and transparency-chunk pictures are not: their transparency is dropped, never blended.
    bool has_alpha_channel = false;
};

/// Reads the header of `bytes` (pixels are not decoded). Throws imaging::ImageError for content that is not
/// a PNG, JPEG, WebP, GIF or BMP picture, for a damaged header, and for more than imaging::kMaxPixels pixels.
PictureInfo inspect(std::span<const std::uint8_t> bytes);

/// The backdrop that transparent panel pixels are blended over.
inline constexpr std::uint8_t kPanelBackdrop[3] = {9, 9, 11};

/// The first frame as opaque RGB. With `blend_alpha` and a source that has an alpha channel of its own,
/// every pixel is blended over kPanelBackdrop by its alpha; otherwise alpha is dropped. Throws
/// imaging::ImageError.
imaging::Image decode_opaque(std::span<const std::uint8_t> bytes, bool blend_alpha);

/// max(1, round(side × numerator ÷ denominator)), the product formed first and the division real, halves to
/// the even neighbour.
int scaled_side(std::int64_t side, std::int64_t numerator, std::int64_t denominator);

/// JPEG of an RGB image with optimised entropy tables and no metadata.
std::vector<std::uint8_t> encode_jpeg_optimised(const imaging::Image& image, int quality);


}  // namespace kelvo::panels
