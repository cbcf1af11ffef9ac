#pragma once
// The re-encoding step of the panel upload, on its own for tests and benchmarks.

#include <cstdint>
#include <vector>

namespace kelvo::cloud_client {

struct Size {
    int width = 0;
    int height = 0;
};

/// The size a width × height picture gets inside edge × edge: unchanged when it fits; otherwise the limiting
/// side becomes `edge` and the other the whole number (at least 1) whose ratio is closest to the picture's,
/// the lower one on a tie.
Size fitted_size(int width, int height, int edge);

/// One stored panel as the JPEG a re-encoding pass sends: the PNG, JPEG or WebP picture in `bytes` turned
/// upright by its EXIF orientation, as 8-bit RGB with alpha dropped, fitted into edge × edge with the Lanczos
/// filter, encoded at `quality` with 4:2:0 chroma, optimised coding and no metadata. Raises HttpError 400
/// "Use PNG, JPEG or WebP cut panels up to 64 megapixels each." for another format or more than 64,000,000
/// pixels, and 400 "A panel could not be prepared for cloud analysis. Check the image file." for content that
/// is no picture, more than 178,956,970 pixels (checked before decoding) or damaged data. Blocks.
std::vector<std::uint8_t> reencode_panel(const std::vector<std::uint8_t>& bytes, int edge, int quality);

}  // namespace kelvo::cloud_client
