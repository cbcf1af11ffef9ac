// A small GIF decoder for the first frame. libvips composites transparent GIF pixels onto black, while the
// matcher needs each pixel's stored palette colour (alpha dropped, never composited), so GIF bytes come
// here. Every size and code read from the file is checked before use.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "imaging/codec.hpp"

namespace kelvo::imaging {
namespace {

constexpr const char* kBrokenGif = "The GIF image could not be decoded: its data is damaged or incomplete.";

// Reads forward through bytes it borrows. Each read checks its bounds and throws before `pos_`
// moves, so `pos_` never passes the end.
class Cursor {
public:
    explicit Cursor(std::span<const std::uint8_t> b) : b_(b) {}
    std::uint8_t u8() {
        if (pos_ >= b_.size()) throw ImageError(kBrokenGif);
        return b_[pos_++];
    }
    std::uint16_t u16() {
        const std::uint16_t lo = u8();
        // Low byte first: the bytes 2C 01 give 300. Reading `lo` in its own statement fixes the
        // order of the two reads, which a single expression would leave open.
        return static_cast<std::uint16_t>(lo | u8() << 8);
    }
    std::span<const std::uint8_t> take(std::size_t n) {
        // Compares with what is left instead of adding to `pos_`, so a large n cannot wrap around.
        // The span returned points into the caller's bytes and lives no longer than they do.
        if (n > b_.size() - pos_) throw ImageError(kBrokenGif);
        auto s = b_.subspan(pos_, n);
        pos_ += n;
        return s;
    }
    void skip_sub_blocks() {
        // A chain of sub-blocks is a length byte followed by that many bytes, again and again; a
        // length of 0 ends it and is consumed too.
        for (std::uint8_t n = u8(); n != 0; n = u8()) take(n);
    }

private:
    std::span<const std::uint8_t> b_;
    std::size_t pos_ = 0;
};

std::vector<std::uint8_t> read_palette(Cursor& c, int packed) {
    // The low three bits give the size: 0 means 2 colours, 7 means 256.
    const std::size_t entries = std::size_t{2} << (packed & 7);
    const auto bytes = c.take(entries * 3);
    // Always 256 entries, the unused ones black, so any 8-bit index can be looked up without a
    // check, even when the file stores fewer colours.
    std::vector<std::uint8_t> palette(256 * 3, 0);
    std::memcpy(palette.data(), bytes.data(), bytes.size());
    return palette;
}

// LZW-decodes the image data sub-blocks into `count` palette indices.
std::vector<std::uint8_t> decode_lzw(Cursor& c, int min_code_size, std::size_t count) {
    // The first codes are one bit wider than this, so 11 is the most that keeps them within the 12
    // bits of the 4096-entry tables.
    if (min_code_size < 1 || min_code_size > 11) throw ImageError(kBrokenGif);
    std::vector<std::uint8_t> data;
    for (std::uint8_t n = c.u8(); n != 0; n = c.u8()) {
        const auto block = c.take(n);
        data.insert(data.end(), block.begin(), block.end());
    }
    // With a minimum code size of 2, codes 0 to 3 are literal indices, 4 clears the table, 5 ends
    // the data, 6 is the first free code and codes start 3 bits wide.
    const int clear = 1 << min_code_size, end = clear + 1;
    // A string is stored as its last index (`suffix`) and the code of everything before it
    // (`prefix`); `length` tells how many steps lead back to its start.
    std::array<std::uint16_t, 4096> prefix{};
    std::array<std::uint8_t, 4096> suffix{};
    std::array<std::uint16_t, 4096> length{};
    for (int i = 0; i < clear; ++i) {
        suffix[i] = static_cast<std::uint8_t>(i);
        length[i] = 1;
    }
    std::vector<std::uint8_t> out;
    // A header may claim any frame size; grow with what the data really yields instead of trusting it.
    out.reserve(std::min(count, data.size() * 8));
    int size = min_code_size + 1, next = clear + 2, prev = -1;
    std::size_t bit = 0;
    std::vector<std::uint8_t> string(4096);
    // Follows the prefix chain from the last index to the first, so `string` is filled from its
    // end. Indices past `count` are dropped. The first index is returned because the caller needs
    // it to finish the next table entry.
    auto emit = [&](int code) {
        const int len = length[code];
        for (int i = len - 1, k = code; i >= 0; --i, k = prefix[k]) string[i] = suffix[k];
        for (int i = 0; i < len && out.size() < count; ++i) out.push_back(string[i]);
        return string[0];
    };
    while (out.size() < count) {
        // Too few bits for another code ends the loop; the check after it decides whether enough
        // pixels came out.
        if (bit + size > data.size() * 8) break;
        int code = 0;
        // Codes are packed from the lowest bit up and may cross bytes: stream bit 10 is bit 2 of
        // byte 1.
        for (int i = 0; i < size; ++i, ++bit) code |= ((data[bit >> 3] >> (bit & 7)) & 1) << i;
        // Lowering `next` is enough to forget the table, since codes at or above it are not looked
        // up. A `prev` of -1 says that there is no string to extend yet.
        if (code == clear) {
            size = min_code_size + 1;
            next = clear + 2;
            prev = -1;
            continue;
        }
        if (code == end) break;
        if (prev < 0) {
            // The first code after a clear, or at the very start, has no table behind it and must
            // be a literal.
            if (code >= clear) throw ImageError(kBrokenGif);
            emit(code);
            prev = code;
            continue;
        }
        std::uint8_t first;
        if (code < next) {
            first = emit(code);
        } else if (code == next && next < 4096) {
            // The code being defined right now: the previous string plus its own first byte.
            const int len = length[prev];
            // After the single index 7, the code equal to `next` therefore yields 7 7. `string`
            // has room for the extra index, as each entry is at most one longer than those before
            // it.
            for (int i = len - 1, k = prev; i >= 0; --i, k = prefix[k]) string[i] = suffix[k];
            first = string[0];
            string[len] = first;
            for (int i = 0; i <= len && out.size() < count; ++i) out.push_back(string[i]);
        } else {
            throw ImageError(kBrokenGif);
        }
        // A full table stays as it is, with 12-bit codes, until a clear code arrives. Before that
        // the width grows as soon as the next code needs it: with 3-bit codes, adding entry 7
        // makes `next` 8, and the following code is read with 4 bits.
        if (next < 4096) {
            prefix[next] = static_cast<std::uint16_t>(prev);
            suffix[next] = first;
            length[next] = static_cast<std::uint16_t>(length[prev] + 1);
            ++next;
            if (next == (1 << size) && size < 12) ++size;
        }
        prev = code;
    }
    if (out.size() < count) throw ImageError(kBrokenGif);
    return out;
}

}  // namespace

// Walks the blocks up to the first image descriptor, decodes that frame and returns from inside
// the loop; whatever follows the frame is not read.
Image decode_gif(std::span<const std::uint8_t> bytes) {
    Cursor c(bytes);
    const auto magic = c.take(6);
    if (std::memcmp(magic.data(), "GIF87a", 6) != 0 && std::memcmp(magic.data(), "GIF89a", 6) != 0)
        throw ImageError(kBrokenGif);
    const int width = c.u16(), height = c.u16();
    const int packed = c.u8();
    c.u8();  // background colour index
    c.u8();  // aspect ratio
    if (width <= 0 || height <= 0) throw ImageError("The image has no pixels.");
    // Checked before the canvas is allocated, and in 64 bits, because 65535 x 65535 does not fit
    // in an int.
    if (static_cast<std::int64_t>(width) * height > kMaxPixels)
        throw ImageError("The image is too large (" + std::to_string(width) + " x " + std::to_string(height) +
                         " pixels); at most 178,956,970 pixels are accepted.");
    std::vector<std::uint8_t> global;
    if (packed & 0x80) global = read_palette(c, packed);
    int transparent = -1;
    for (;;) {
        const std::uint8_t kind = c.u8();
        if (kind == 0x21) {
            const std::uint8_t label = c.u8();
            if (label == 0xF9) {
                const std::uint8_t n = c.u8();
                const auto body = c.take(n);
                // Bit 0 says that byte 3 names a transparent index. The value is kept until the
                // frame is reached, and a later control block that sets one replaces it.
                if (n >= 4 && (body[0] & 1)) transparent = body[3];
                c.skip_sub_blocks();
            } else {
                c.skip_sub_blocks();
            }
            continue;
        }
        if (kind != 0x2C) throw ImageError(kBrokenGif);  // trailer or junk before any image
        const int left = c.u16(), top = c.u16(), fw = c.u16(), fh = c.u16();
        const int fpacked = c.u8();
        // A frame's own palette replaces the global one entirely. With neither, `palette` is empty
        // and the indices serve as grey levels.
        const std::vector<std::uint8_t> palette = (fpacked & 0x80) ? read_palette(c, fpacked) : global;
        const int min_code_size = c.u8();
        const std::size_t count = static_cast<std::size_t>(fw) * fh;
        // The frame's size is stated apart from the canvas size and may exceed it, so it needs its
        // own limit.
        if (static_cast<std::int64_t>(count) > kMaxPixels) throw ImageError(kBrokenGif);
        const std::vector<std::uint8_t> indices = count ? decode_lzw(c, min_code_size, count) : std::vector<std::uint8_t>{};

        // Outside the first frame the canvas holds the transparent index when there is one, else index 0.
        Image out(width, height, 3);
        auto colour_of = [&](int index, std::uint8_t* o) {
            if (palette.empty()) {
                o[0] = o[1] = o[2] = static_cast<std::uint8_t>(index);  // no palette: grey levels
            } else {
                std::memcpy(o, &palette[static_cast<std::size_t>(index) * 3], 3);
            }
        };
        std::uint8_t fill[3];
        colour_of(transparent >= 0 ? transparent : 0, fill);
        for (std::size_t i = 0; i < out.data.size(); i += 3) std::memcpy(&out.data[i], fill, 3);
        const bool interlaced = fpacked & 0x40;
        std::vector<int> rows;
        if (interlaced) {
            // Interlaced rows are stored in four passes, and `rows[i]` is the frame row of the
            // i-th stored one. A height of 10 gives 0, 8, 4, 2, 6, 1, 3, 5, 7, 9.
            for (const auto& [start, step] : {std::pair{0, 8}, {4, 8}, {2, 4}, {1, 2}})
                for (int r = start; r < fh; r += step) rows.push_back(r);
        }
        for (int i = 0; i < fh; ++i) {
            const int y = top + (interlaced ? rows[i] : i);
            // Skips the row but goes on, because a later interlaced row may lie higher up and
            // still be on the canvas. Columns only increase, so the inner loop can stop at the
            // edge.
            if (y >= height) continue;
            for (int x = 0; x < fw; ++x) {
                if (left + x >= width) break;
                colour_of(indices[static_cast<std::size_t>(i) * fw + x], out.row(y) + static_cast<std::size_t>(left + x) * 3);
            }
        }
        return out;
    }
}

}  // namespace kelvo::imaging
