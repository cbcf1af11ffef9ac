/*
 * Finds an image's pixel width and height from its leading bytes, without decoding any pixels. The
 * format comes from signature bytes or a file extension, and read_dimensions then hands the stream
 * to that format's reader. The readers check the signature themselves and only move forward, so
 * the stream must stand at the image's first byte, even if those bytes were already used for
 * guessing. Bad or truncated input ends in ImageHeaderError, while an unrecognised format is an
 * empty optional.
 */
#include "scan/image_header.hpp"

#include <array>
#include <cstring>

namespace kelvo::scan {

namespace {

using Bytes = std::span<const unsigned char>;

bool starts_with(Bytes data, std::string_view prefix) {
    return data.size() >= prefix.size() && std::memcmp(data.data(), prefix.data(), prefix.size()) == 0;
}

// Returns exactly N bytes or throws, which is why callers index the array without further length
// checks. `what` completes the error message.
template <std::size_t N>
std::array<unsigned char, N> read_exact(std::istream& in, const char* what) {
    std::array<unsigned char, N> buffer{};
    in.read(reinterpret_cast<char*>(buffer.data()), N);
    if (in.gcount() != static_cast<std::streamsize>(N)) {
        throw ImageHeaderError(std::string("the file ends before its ") + what);
    }
    return buffer;
}

void skip(std::istream& in, std::uint32_t count, const char* what) {
    // Reading instead of seeking keeps this working on streams that cannot seek, and the buffer keeps
    // it cheap; a count past the end is caught by the short read.
    char sink[4096];
    while (count > 0) {
        // A count of 5000 is read as 4096 and then 904 bytes; zero reads nothing.
        auto step = std::min<std::uint32_t>(count, sizeof sink);
        in.read(sink, step);
        if (in.gcount() != static_cast<std::streamsize>(step)) {
            throw ImageHeaderError(std::string("the file ends inside its ") + what);
        }
        count -= step;
    }
}

// Widening before the shift keeps the arithmetic unsigned, so be32 can move a high byte into the
// top bits without signed overflow. Bytes 00 00 03 20 give 800.
std::uint32_t be16(const unsigned char* p) { return (std::uint32_t{p[0]} << 8) | p[1]; }
std::uint32_t be32(const unsigned char* p) { return (be16(p) << 16) | be16(p + 2); }
std::uint32_t le16(const unsigned char* p) { return (std::uint32_t{p[1]} << 8) | p[0]; }
std::uint32_t le24(const unsigned char* p) { return le16(p) | (std::uint32_t{p[2]} << 16); }
std::uint32_t le32(const unsigned char* p) { return le16(p) | (le16(p + 2) << 16); }

Dimensions read_png(std::istream& in) {
    auto head = read_exact<24>(in, "PNG header");
    if (!starts_with(head, "\x89PNG\r\n\x1a\n")) throw ImageHeaderError("not a PNG file");
    if (std::memcmp(head.data() + 12, "IHDR", 4) != 0) throw ImageHeaderError("the PNG file has no IHDR chunk first");
    return {be32(head.data() + 16), be32(head.data() + 20)};
}

Dimensions read_gif(std::istream& in) {
    auto head = read_exact<10>(in, "GIF header");
    if (!starts_with(head, "GIF87a") && !starts_with(head, "GIF89a")) throw ImageHeaderError("not a GIF file");
    // This is the logical screen size, not the size of the first frame.
    return {le16(head.data() + 6), le16(head.data() + 8)};
}

Dimensions read_bmp(std::istream& in) {
    // Covers the 14-byte file header and the info header's own size field, so the next read starts
    // at the width.
    auto head = read_exact<18>(in, "BMP header");
    if (!starts_with(head, "BM")) throw ImageHeaderError("not a BMP file");
    std::uint32_t info_size = le32(head.data() + 14);
    // The 12-byte core header stores 16-bit dimensions; the larger headers use signed 32-bit ones.
    if (info_size == 12) {
        auto core = read_exact<4>(in, "BMP core header");
        return {le16(core.data()), le16(core.data() + 2)};
    }
    if (info_size < 16) throw ImageHeaderError("the BMP info header has an unknown size");
    auto info = read_exact<8>(in, "BMP info header");
    auto width = static_cast<std::int32_t>(le32(info.data()));
    // The sign is removed in unsigned arithmetic below: -600 becomes 600, and even -2147483648
    // becomes 2147483648 without overflow.
    auto height = static_cast<std::int32_t>(le32(info.data() + 4));
    if (width < 0) throw ImageHeaderError("the BMP width is negative");
    // A negative height only means the rows are stored top-down.
    std::uint32_t rows = height < 0 ? 0u - static_cast<std::uint32_t>(height) : static_cast<std::uint32_t>(height);
    return {static_cast<std::uint32_t>(width), rows};
}

Dimensions read_webp(std::istream& in) {
    auto head = read_exact<20>(in, "WebP header");
    if (!starts_with(head, "RIFF") || std::memcmp(head.data() + 8, "WEBP", 4) != 0) {
        throw ImageHeaderError("not a WebP file");
    }
    // The 12-byte RIFF header is followed by the chunk's name and length, so each branch below
    // starts reading at the chunk's payload.
    const unsigned char* chunk = head.data() + 12;
    if (std::memcmp(chunk, "VP8 ", 4) == 0) {
        auto frame = read_exact<10>(in, "VP8 frame header");
        if (frame[3] != 0x9d || frame[4] != 0x01 || frame[5] != 0x2a) throw ImageHeaderError("the VP8 start code is missing");
        // The low 14 bits hold the size; the top two are a scaling hint and must be masked off.
        return {le16(frame.data() + 6) & 0x3fff, le16(frame.data() + 8) & 0x3fff};
    }
    if (std::memcmp(chunk, "VP8L", 4) == 0) {
        auto frame = read_exact<5>(in, "VP8L header");
        if (frame[0] != 0x2f) throw ImageHeaderError("the VP8L signature is missing");
        // Width and height are packed as 14-bit values, each stored minus one: 9814815 has 799 in
        // its low bits and 599 above them, giving 800 by 600.
        std::uint32_t bits = le32(frame.data() + 1);
        return {(bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1};
    }
    if (std::memcmp(chunk, "VP8X", 4) == 0) {
        auto ext = read_exact<10>(in, "VP8X header");
        // Four bytes of flags and reserved space come before the canvas size, stored as 24-bit
        // values minus one.
        return {le24(ext.data() + 4) + 1, le24(ext.data() + 7) + 1};
    }
    throw ImageHeaderError("the WebP file starts with an unknown chunk");
}

bool is_frame_marker(unsigned char marker) {
    // Start-of-frame markers; C4 (Huffman tables), C8 (reserved) and CC (arithmetic conditioning) are not.
    return marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
}

// Walks the segments from marker to marker until a start-of-frame segment supplies the size.
Dimensions read_jpeg(std::istream& in) {
    auto soi = read_exact<2>(in, "JPEG header");
    if (soi[0] != 0xff || soi[1] != 0xd8) throw ImageHeaderError("not a JPEG file");
    for (;;) {
        auto byte = read_exact<1>(in, "JPEG frame header");
        if (byte[0] != 0xff) throw ImageHeaderError("the JPEG segments are malformed");
        // Starting at 0xff forces at least one read and passes over fill bytes, so FF FF C0 yields
        // C0.
        unsigned char marker = 0xff;
        while (marker == 0xff) marker = read_exact<1>(in, "JPEG frame header")[0];
        if (marker == 0xd8 || marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) continue;  // no length
        if (marker == 0xd9 || marker == 0xda) throw ImageHeaderError("the JPEG file has no frame header");
        auto length_bytes = read_exact<2>(in, "JPEG segment");
        std::uint32_t length = be16(length_bytes.data());
        // The length includes its own two bytes; a smaller value would wrap around in the
        // subtraction before skip.
        if (length < 2) throw ImageHeaderError("a JPEG segment has an invalid length");
        if (is_frame_marker(marker)) {
            auto frame = read_exact<5>(in, "JPEG frame header");
            // The first byte is the sample precision, and height is stored before width.
            return {be16(frame.data() + 3), be16(frame.data() + 1)};
        }
        skip(in, length - 2, "JPEG segments");
    }
}

}  // namespace

// A head too short for a signature simply fails to match it, so empty input gives nullopt.
std::optional<ImageFormat> guess_format(Bytes head) {
    if (starts_with(head, "\x89PNG\r\n\x1a\n")) return ImageFormat::png;
    if (starts_with(head, "\xff\xd8\xff")) return ImageFormat::jpeg;
    if (starts_with(head, "GIF87a") || starts_with(head, "GIF89a")) return ImageFormat::gif;
    if (head.size() >= 12 && starts_with(head, "RIFF") && std::memcmp(head.data() + 8, "WEBP", 4) == 0) {
        return ImageFormat::webp;
    }
    if (starts_with(head, "BM")) return ImageFormat::bmp;
    return std::nullopt;
}

// Matching is exact: "PNG" and ".png" both give nullopt, so pass the extension in lower case
// without its dot.
std::optional<ImageFormat> format_for_extension(std::string_view extension) {
    if (extension == "png") return ImageFormat::png;
    if (extension == "jpg" || extension == "jpeg") return ImageFormat::jpeg;
    if (extension == "webp") return ImageFormat::webp;
    if (extension == "gif") return ImageFormat::gif;
    if (extension == "bmp") return ImageFormat::bmp;
    return std::nullopt;
}

Dimensions read_dimensions(ImageFormat format, std::istream& in) {
    switch (format) {
        case ImageFormat::png: return read_png(in);
        case ImageFormat::jpeg: return read_jpeg(in);
        case ImageFormat::webp: return read_webp(in);
        case ImageFormat::gif: return read_gif(in);
        case ImageFormat::bmp: return read_bmp(in);
    }
    // Reached only when `format` holds a value outside the cases above.
    throw ImageHeaderError("unknown image format");
}

}  // namespace kelvo::scan
