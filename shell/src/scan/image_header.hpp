#pragma once
// Pixel sizes read from image file headers, without decoding any pixels.

#include <cstdint>
#include <istream>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>

namespace kelvo::scan {

enum class ImageFormat { png, jpeg, webp, gif, bmp };

struct Dimensions {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Dimensions&) const = default;
};

/// A header that cannot be read; `what()` describes the problem in a few words.
class ImageHeaderError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The format whose signature starts `head` (the file's first bytes, up to 16), or nullopt.
std::optional<ImageFormat> guess_format(std::span<const unsigned char> head);

/// The format an accepted extension ("png", "jpg", "jpeg", "webp", "bmp", "gif", lower case) stands for.
std::optional<ImageFormat> format_for_extension(std::string_view extension);

/// Reads the pixel size from the header of an image of `format` that starts at the stream's current
/// position. Reads only as far as the size; a JPEG's other segments are skipped, not read. Throws
/// ImageHeaderError when the header is missing, cut short or malformed. A size of 0 is returned as read.
Dimensions read_dimensions(ImageFormat format, std::istream& in);

}  // namespace kelvo::scan
