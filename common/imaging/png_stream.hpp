#pragma once
// The compressed rows of a PNG file as they stand, for formats that take PNG-filtered zlib data unchanged
// (a PDF image with FlateDecode and predictor 15): the pixels reach the document without being decoded
// and compressed once more.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kelvo::imaging {

struct PngStream {
    int width = 0;
    int height = 0;
    int channels = 0;               ///< 1 (grey) or 3 (RGB), 8 bits each
    std::vector<std::uint8_t> zlib; ///< the IDAT chunks joined: one zlib stream of filtered rows
};

/// The stream of an 8-bit grey or RGB, non-interlaced PNG whose data inflates to exactly its rows, each
/// with a known filter type, within the accepted pixel count. Nothing for other layouts (palette, alpha,
/// 16 bits, interlaced), for damaged data or for other formats: a decode handles or refuses those. An
/// alpha given by a tRNS chunk is dropped, as a decode drops it.
std::optional<PngStream> png_stream(std::span<const std::uint8_t> bytes);

}  // namespace kelvo::imaging
