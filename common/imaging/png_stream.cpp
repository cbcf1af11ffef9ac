/*
 * Walks the chunks of a PNG once, joins its IDAT data and returns it still compressed, after a
 * trial inflate has shown that it holds the rows the header promises. The chunk walk settles the
 * layout and the checksums of critical chunks first, because the row check needs the width, height
 * and channels. Every refusal is an empty result and not an exception, so a caller can fall back
 * on a full decode.
 */
#include "imaging/png_stream.hpp"

#include <zlib.h>

#include <array>
#include <cstring>

#include "imaging/codec.hpp"

namespace kelvo::imaging {

namespace {

std::uint32_t be32(const std::uint8_t* p) {
    // Most significant byte first. Each shifted byte is widened to unsigned beforehand, so a high
    // top byte does not shift into an int's sign bit.
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Inflates the rows without keeping them: true when the stream ends exactly after `height` rows of
// `row_bytes` each, every one led by a filter type of 0 to 4, and no input is left over.
bool rows_intact(const std::vector<std::uint8_t>& zlib, std::size_t row_bytes, std::int64_t height) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return false;
    z.next_in = const_cast<Bytef*>(zlib.data());
    z.avail_in = static_cast<uInt>(zlib.size());
    // Each row is led by its filter byte, so rows start at the multiples of `line`. With a line of
    // 4 and 6 bytes seen, the next start is (6 + 3) / 4 * 4 = 8.
    const std::size_t line = row_bytes + 1;
    const std::uint64_t total = static_cast<std::uint64_t>(line) * static_cast<std::uint64_t>(height);
    std::uint64_t seen = 0;
    std::array<Bytef, 1 << 16> out{};
    int rc = Z_OK;
    bool filters_ok = true;
    while (rc == Z_OK && filters_ok) {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        rc = inflate(&z, Z_NO_FLUSH);
        const std::size_t got = out.size() - z.avail_out;
        // Stops once more comes out than the header allows, so a small stream that expands
        // enormously is not inflated to its end.
        if (seen + got > total) filters_ok = false;
        // The first byte of each row at or after `seen` lies in this piece.
        for (std::uint64_t at = (seen + line - 1) / line * line; filters_ok && at < seen + got; at += line)
            filters_ok = out[static_cast<std::size_t>(at - seen)] <= 4;
        seen += got;
        // A stream cut short ends the loop here: with no input left, inflate reports Z_BUF_ERROR
        // and produces nothing.
        if (rc == Z_BUF_ERROR && got > 0) rc = Z_OK;  // only the output was full
    }
    // Z_STREAM_END also means that zlib's own checksum over the rows matched.
    const bool whole = rc == Z_STREAM_END && filters_ok && seen == total && z.avail_in == 0;
    inflateEnd(&z);
    return whole;
}

}  // namespace

std::optional<PngStream> png_stream(std::span<const std::uint8_t> bytes) {
    static constexpr std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // 33 bytes are the signature and a whole IHDR chunk: 4 of length, 4 of type, 13 of data and 4
    // of CRC.
    if (bytes.size() < 8 + 25 || std::memcmp(bytes.data(), signature, 8) != 0) return std::nullopt;
    PngStream out;
    out.zlib.reserve(bytes.size());
    bool header = false, idat_done = false;
    std::size_t at = 8;
    // Length, type and CRC take 12 bytes around a chunk's data. This condition keeps the
    // subtraction below from wrapping, and the length check then keeps both data and CRC inside
    // the file.
    while (at + 12 <= bytes.size()) {
        const std::uint32_t length = be32(&bytes[at]);
        if (length > bytes.size() - at - 12) return std::nullopt;
        const std::uint8_t* type = &bytes[at + 4];
        const std::uint8_t* data = type + 4;
        // A capital first letter, with bit 0x20 clear, marks a critical chunk. The CRC covers type
        // and data, hence `length + 4`; other chunks are skipped without checking theirs.
        const bool critical = !(type[0] & 0x20);
        if (critical && crc32(crc32(0, nullptr, 0), type, length + 4) != be32(data + length)) return std::nullopt;
        if (std::memcmp(type, "IHDR", 4) == 0) {
            if (header || length != 13) return std::nullopt;
            const std::uint32_t w = be32(data), h = be32(data + 4);
            const int depth = data[8], colour = data[9];
            if (w == 0 || h == 0 || w > 0x7fffffff || h > 0x7fffffff) return std::nullopt;
            if (static_cast<std::int64_t>(w) * h > kMaxPixels) return std::nullopt;
            // The last three bytes are the compression, filter and interlace methods; 0 for the
            // last means not interlaced.
            if (depth != 8 || (colour != 0 && colour != 2) || data[10] != 0 || data[11] != 0 || data[12] != 0)
                return std::nullopt;
            out.width = static_cast<int>(w);
            out.height = static_cast<int>(h);
            out.channels = colour == 2 ? 3 : 1;
            header = true;
        } else if (!header) {
            return std::nullopt;
        } else if (std::memcmp(type, "IDAT", 4) == 0) {
            if (idat_done) return std::nullopt;  // the data chunks must follow one another
            out.zlib.insert(out.zlib.end(), data, data + length);
        } else if (std::memcmp(type, "IEND", 4) == 0) {
            break;
        } else if (critical && std::memcmp(type, "PLTE", 4) != 0) {
            return std::nullopt;  // a chunk every reader must understand, unknown here
        } else if (!out.zlib.empty()) {
            // Any other chunk after the first data closes the run, and a further IDAT is then
            // refused.
            idat_done = true;
        }
        at += 12 + length;
    }
    if (!header || out.zlib.empty()) return std::nullopt;
    if (!rows_intact(out.zlib, static_cast<std::size_t>(out.width) * out.channels, out.height)) return std::nullopt;
    return out;
}

}  // namespace kelvo::imaging
