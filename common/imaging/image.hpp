#pragma once
// 8-bit raster images shared by the matcher and the panel routes. Pixels are interleaved, rows top to
// bottom, no padding: a grey image has 1 channel, an RGB image 3.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "errors/errors.hpp"

namespace kelvo::imaging {

/// An image file that cannot be used: unknown or refused format, corrupt data, too many pixels, missing
/// file. The message is a complete sentence for the user.
class ImageError : public kelvo::UserError {
public:
    using kelvo::UserError::UserError;
};

struct Image {
    int width = 0;
    int height = 0;
    int channels = 1;
    std::vector<std::uint8_t> data;

    Image() = default;
    /// A width × height image of `channels` channels, every sample set to `fill`.
    Image(int width, int height, int channels, std::uint8_t fill = 0);

    bool empty() const noexcept { return width <= 0 || height <= 0; }
    std::size_t stride() const noexcept { return static_cast<std::size_t>(width) * channels; }
    std::uint8_t* row(int y) noexcept { return data.data() + static_cast<std::size_t>(y) * stride(); }
    const std::uint8_t* row(int y) const noexcept { return data.data() + static_cast<std::size_t>(y) * stride(); }
    std::uint8_t at(int x, int y, int c = 0) const noexcept { return row(y)[static_cast<std::size_t>(x) * channels + c]; }

    friend bool operator==(const Image&, const Image&) = default;
};

}  // namespace kelvo::imaging
