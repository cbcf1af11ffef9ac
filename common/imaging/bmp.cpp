// A small BMP decoder: BMP is the one accepted format that never goes through libvips, so every offset and
// size read from the header is checked against the buffer before it is used.

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "imaging/codec.hpp"

namespace kelvo::imaging {
namespace {

constexpr const char* kBrokenBmp = "The BMP image could not be decoded: its data is damaged or incomplete.";

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}
    std::uint32_t u32(std::size_t at) const { need(at, 4); return b_[at] | b_[at + 1] << 8 | b_[at + 2] << 16 | static_cast<std::uint32_t>(b_[at + 3]) << 24; }
    std::uint16_t u16(std::size_t at) const { need(at, 2); return static_cast<std::uint16_t>(b_[at] | b_[at + 1] << 8); }
    std::int32_t i32(std::size_t at) const { return static_cast<std::int32_t>(u32(at)); }
    std::int16_t i16(std::size_t at) const { return static_cast<std::int16_t>(u16(at)); }
    void need(std::size_t at, std::size_t n) const {
        if (at > b_.size() || n > b_.size() - at) throw ImageError(kBrokenBmp);
    }
    const std::uint8_t* at(std::size_t pos) const { return b_.data() + pos; }

private:
    std::span<const std::uint8_t> b_;
};

struct Channel {
    std::uint32_t mask = 0;
    int shift = 0;
    int bits = 0;
    std::uint8_t get(std::uint32_t px) const {
        if (bits == 0) return 0;
        const std::uint32_t v = (px & mask) >> shift;
        if (bits >= 8) return static_cast<std::uint8_t>(v >> (bits - 8));
        return static_cast<std::uint8_t>(v * 255u / ((1u << bits) - 1u));
    }
};

Channel channel_of(std::uint32_t mask) {
    Channel c;
    c.mask = mask;
    if (mask == 0) return c;
    c.shift = std::countr_zero(mask);
    c.bits = std::popcount(mask);
    if ((mask >> c.shift) != (c.bits >= 32 ? 0xFFFFFFFFu : (1u << c.bits) - 1u)) throw ImageError(kBrokenBmp);
    return c;
}

}  // namespace

Image decode_bmp(std::span<const std::uint8_t> bytes) {
    Reader r(bytes);
    r.need(0, 26);
    if (bytes[0] != 'B' || bytes[1] != 'M') throw ImageError(kBrokenBmp);
    const std::uint32_t data_offset = r.u32(10);
    const std::uint32_t header = r.u32(14);
    std::int64_t width = 0, height = 0;
    int bpp = 0;
    std::uint32_t compression = 0, colours_used = 0;
    std::size_t palette_at = 0, palette_entry = 4;
    std::uint32_t masks[3] = {0, 0, 0};
    if (header == 12) {
        width = r.i16(18);
        height = r.i16(20);
        bpp = r.u16(24);
        palette_at = 14 + 12;
        palette_entry = 3;
    } else if (header >= 40 && header <= 124) {
        width = r.i32(18);
        height = r.i32(22);
        bpp = r.u16(28);
        compression = r.u32(30);
        colours_used = r.u32(46);
        palette_at = 14 + header;
        if (compression == 3 || compression == 6) {
            const std::size_t mask_at = 14 + 40;
            for (int i = 0; i < 3; ++i) masks[i] = r.u32(mask_at + 4 * i);
            if (header == 40) palette_at += compression == 6 ? 16 : 12;
        }
    } else {
        throw ImageError("The BMP image uses a header this program does not read.");
    }
    const bool top_down = height < 0;
    if (top_down) height = -height;
    if (width <= 0 || height <= 0) throw ImageError("The image has no pixels.");
    if (width * height > kMaxPixels)
        throw ImageError("The image is too large (" + std::to_string(width) + " x " + std::to_string(height) +
                         " pixels); at most 178,956,970 pixels are accepted.");
    if (compression != 0 && compression != 3 && compression != 6)
        throw ImageError("The BMP image uses a compression this program does not read.");
    const bool indexed = bpp == 1 || bpp == 4 || bpp == 8;
    if (!indexed && bpp != 16 && bpp != 24 && bpp != 32)
        throw ImageError("The BMP image uses a pixel depth this program does not read.");

    std::vector<std::uint8_t> palette;  // RGB triplets
    if (indexed) {
        std::uint32_t count = colours_used ? colours_used : (1u << bpp);
        if (count > 256) count = 256;
        r.need(palette_at, static_cast<std::size_t>(count) * palette_entry);
        palette.assign(256 * 3, 0);
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint8_t* e = r.at(palette_at + i * palette_entry);
            palette[i * 3] = e[2];
            palette[i * 3 + 1] = e[1];
            palette[i * 3 + 2] = e[0];
        }
    }
    Channel red, green, blue;
    if (bpp == 16 || bpp == 32) {
        if (compression == 0) {
            if (bpp == 16) { masks[0] = 0x7C00; masks[1] = 0x03E0; masks[2] = 0x001F; }
            else { masks[0] = 0x00FF0000; masks[1] = 0x0000FF00; masks[2] = 0x000000FF; }
        }
        if (bpp == 16) for (auto& m : masks) m &= 0xFFFF;
        red = channel_of(masks[0]);
        green = channel_of(masks[1]);
        blue = channel_of(masks[2]);
    }

    const std::int64_t stride = ((width * bpp + 31) / 32) * 4;
    r.need(data_offset, static_cast<std::size_t>(stride * height));
    Image out(static_cast<int>(width), static_cast<int>(height), 3);
    for (std::int64_t row = 0; row < height; ++row) {
        const std::uint8_t* src = r.at(data_offset + static_cast<std::size_t>(row * stride));
        std::uint8_t* dst = out.row(static_cast<int>(top_down ? row : height - 1 - row));
        for (std::int64_t x = 0; x < width; ++x) {
            std::uint8_t* o = dst + x * 3;
            if (indexed) {
                const std::int64_t bit = x * bpp;
                const std::uint8_t byte = src[bit / 8];
                const unsigned index = (byte >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1u);
                std::memcpy(o, &palette[index * 3], 3);
            } else if (bpp == 24) {
                o[0] = src[x * 3 + 2];
                o[1] = src[x * 3 + 1];
                o[2] = src[x * 3];
            } else {
                std::uint32_t px = 0;
                if (bpp == 16) px = static_cast<std::uint32_t>(src[x * 2] | src[x * 2 + 1] << 8);
                else std::memcpy(&px, src + x * 4, 4);
                o[0] = red.get(px);
                o[1] = green.get(px);
                o[2] = blue.get(px);
            }
        }
    }
    return out;
}

}  // namespace kelvo::imaging
