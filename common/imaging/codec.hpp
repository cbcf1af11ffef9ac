#pragma once
// Safe decoding and encoding of outside image files. The bytes choose nothing: the format is sniffed from
// the magic bytes, only PNG, JPEG, WebP, GIF and BMP are accepted, each goes to its own loader, and the
// pixel count is checked from the header before any pixel is decoded. Animated files give their first
// frame; EXIF orientation is not applied; alpha is dropped without compositing; 16-bit samples are scaled
// to 8 bits.

#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>
#include <vector>

#include "imaging/image.hpp"

namespace kelvo::imaging {

enum class Format { unknown, png, jpeg, webp, gif, bmp };

/// Greatest number of pixels (width × height) an outside image may have.
inline constexpr std::int64_t kMaxPixels = 178'956'970;

/// Greatest size in bytes of an outside image file, uploaded or read from disk. kMaxPixels pixels fit in it
/// uncompressed at four 8-bit channels with room for the container, so no usable picture is refused; a
/// larger file is refused before it is read.
inline constexpr std::uint64_t kMaxPictureBytes = 1ull << 30;

/// Pixels that images being decoded may hold at once, across every thread: one image of the greatest
/// accepted size. Each pixel costs a few bytes several times over while it is decoded, resized and encoded,
/// so this bounds the memory that image work takes whatever the number of requests.
inline constexpr std::int64_t kDecodeBudgetPixels = kMaxPixels;

/// The pixel count stated by an image's header, read without decoding any pixel; 0 when the header cannot
/// be read (the decode will say why).
std::int64_t header_pixels(std::span<const std::uint8_t> bytes);

/// A share of the decode budget, held from construction to destruction. Construction waits while other
/// holders leave too little; a share larger than the whole budget waits until it is the only one. While a
/// thread holds a lease, its decodes take nothing more; a decode on any other thread holds a lease of its
/// own image's size for as long as it decodes. Hold one around work that keeps decoded pixels (decode,
/// resize, encode) so the whole of it counts.
class PixelLease {
public:
    explicit PixelLease(std::int64_t pixels);
    ~PixelLease();
    PixelLease(const PixelLease&) = delete;
    PixelLease& operator=(const PixelLease&) = delete;

    /// True when the calling thread holds a lease.
    static bool held_here() noexcept;

private:
    std::int64_t pixels_;
};

/// The format named by the file's first bytes, or unknown.
Format sniff(std::span<const std::uint8_t> bytes) noexcept;

/// Decodes to 3-channel RGB. Throws ImageError with a sentence for refused or broken data.
Image decode_rgb(std::span<const std::uint8_t> bytes);

/// Decodes to 8-bit grey (luma of the RGB pixels; grey files keep their levels).
Image decode_grey(std::span<const std::uint8_t> bytes);

/// A file's bytes, read at once; a missing or unreadable file is an ImageError naming the file.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path);

/// Reads and decodes a file; a missing or unreadable file is an ImageError naming the file.
Image load_rgb(const std::filesystem::path& path);
Image load_grey(const std::filesystem::path& path);

/// The pixel width and height of an image file's bytes, from its header where the format allows (no EXIF
/// rotation). Throws ImageError as decode_rgb does.
std::pair<int, int> pixel_size(std::span<const std::uint8_t> bytes);

/// JPEG (quality 1–100) and PNG encodings of a grey or RGB image, without metadata. `optimize` computes
/// optimal Huffman tables for the JPEG (a smaller file for the same pixels).
std::vector<std::uint8_t> encode_jpeg(const Image& image, int quality, bool optimize = false);
std::vector<std::uint8_t> encode_png(const Image& image);

/// Decodes a BMP file (our own decoder; libvips never sees BMP bytes). Exposed for the fuzzer.
Image decode_bmp(std::span<const std::uint8_t> bytes);

/// Decodes the first frame of a GIF file (our own decoder: each pixel keeps its palette colour, also
/// where it is transparent). Exposed for the fuzzer.
Image decode_gif(std::span<const std::uint8_t> bytes);

/// Starts libvips once with untrusted loaders blocked and the operation cache off. Every function above
/// calls it; callers never need to.
void ensure_started();

}  // namespace kelvo::imaging
