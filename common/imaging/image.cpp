/*
 * Allocates an image's samples as one filled block, counting a negative side as zero.
 */
#include "imaging/image.hpp"

namespace kelvo::imaging {

Image::Image(int w, int h, int ch, std::uint8_t fill)
    : width(w), height(h), channels(ch),
      data(static_cast<std::size_t>(w > 0 ? w : 0) * (h > 0 ? h : 0) * ch, fill) {}

}  // namespace kelvo::imaging
